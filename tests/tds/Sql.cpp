/*
 * Turns a batch of SQL text into a list of statements in two passes. Lexer splits the text into
 * tokens (bare words, bracketed or double-quoted names, '...' or N'...' strings, numbers and
 * one-character symbols) and always closes the vector with an End token. Parser walks that vector
 * and recognizes SELECT, USE and SET. Text the lexer cannot close becomes a single Unsupported
 * statement. The parser stops at the first Unsupported it builds, so that statement is then the
 * last element of the result.
 */
#include "tds/Sql.h"

#include "tds/Fixture.h"

#include <cstdlib>
#include <optional>

namespace korvalo::tds::sql {
namespace {

// text holds a name without its delimiters, a string's contents with doubled quotes collapsed, or
// the raw digits or symbol character.
struct Token {
    enum Kind { Word, QuotedName, String, Number, Symbol, End } kind = End;
    std::string text;  // names without their brackets/quotes
};

// Bytes that may continue a bare word. Every byte from 0x80 up counts, so a UTF-8 name such as a
// Turkish or Chinese identifier stays in one Word token.
bool isWordByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '@' ||
           c == '#' || c == '$' || c >= 0x80;
}

class Lexer {
public:
    explicit Lexer(std::string_view s) : s_(s) {}

    // Returns nullopt on text that cannot be tokenized (unterminated quote or comment).
    std::optional<std::vector<Token>> run() {
        std::vector<Token> out;
        while (true) {
            skipBlanksAndComments();
            if (failed_) return std::nullopt;
            if (i_ >= s_.size()) break;
            const unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '[') {
                auto name = closedBy(']');
                if (!name) return std::nullopt;
                out.push_back({Token::QuotedName, std::move(*name)});
            } else if (c == '"') {
                auto name = closedBy('"');
                if (!name) return std::nullopt;
                out.push_back({Token::QuotedName, std::move(*name)});
            } else if (c == '\'' || ((c == 'N' || c == 'n') && i_ + 1 < s_.size() && s_[i_ + 1] == '\'')) {
                // For N'...' the N is skipped so closedBy starts on the quote; the prefix is not
                // recorded, so N'x' and 'x' give the same String token.
                if (c != '\'') ++i_;
                auto text = closedBy('\'');
                if (!text) return std::nullopt;
                out.push_back({Token::String, std::move(*text)});
            } else if (c >= '0' && c <= '9') {
                // Digits and dots are taken in any mix, so "1.5" is one Number; a leading minus
                // sign becomes a separate Symbol token.
                const std::size_t start = i_;
                while (i_ < s_.size() && ((s_[i_] >= '0' && s_[i_] <= '9') || s_[i_] == '.')) ++i_;
                out.push_back({Token::Number, std::string(s_.substr(start, i_ - start))});
            } else if (isWordByte(c)) {
                const std::size_t start = i_;
                while (i_ < s_.size() && isWordByte(static_cast<unsigned char>(s_[i_]))) ++i_;
                out.push_back({Token::Word, std::string(s_.substr(start, i_ - start))});
            } else {
                // Every other byte, such as ( ) , . * = ;, becomes its own one-character Symbol,
                // which the parser matches by text.
                out.push_back({Token::Symbol, std::string(1, static_cast<char>(c))});
                ++i_;
            }
        }
        // Sentinel: peek clamps past-the-end reads to this last element, so the parser never
        // indexes out of range.
        out.push_back({Token::End, {}});
        return out;
    }

private:
    void skipBlanksAndComments() {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
                ++i_;
            } else if (s_.substr(i_, 2) == "--") {
                const auto nl = s_.find('\n', i_);
                // A "--" comment runs through its newline; on the last line without a newline it
                // consumes the rest of the text.
                i_ = nl == std::string_view::npos ? s_.size() : nl + 1;
            } else if (s_.substr(i_, 2) == "/*") {
                const auto end = s_.find("*/", i_ + 2);
                if (end == std::string_view::npos) {
                    failed_ = true;
                    return;
                }
                i_ = end + 2;
            } else {
                return;
            }
        }
    }

    // Reads a quoted item starting at s_[i_]; the closing character is escaped by doubling it.
    std::optional<std::string> closedBy(char close) {
        std::string text;
        // Starts one past the opening character. Example: "[a]]b]" yields "a]b", with i_ left just
        // after the final ']'.
        for (++i_; i_ < s_.size(); ++i_) {
            if (s_[i_] == close) {
                if (i_ + 1 < s_.size() && s_[i_ + 1] == close) {
                    text += close;
                    ++i_;
                    continue;
                }
                ++i_;
                return text;
            }
            text += s_[i_];
        }
        // The text ended before an unescaped closing character.
        return std::nullopt;
    }

    std::string_view s_;
    std::size_t i_ = 0;
    bool failed_ = false;
};

class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

    std::vector<Statement> run() {
        std::vector<Statement> out;
        while (true) {
            while (isSymbol(";")) ++p_;
            if (peek().kind == Token::End) break;
            Statement s = statement();
            // Parsing stops after the first Unsupported; the rest of the batch stays unread, since
            // the whole batch is refused anyway.
            const bool stop = std::holds_alternative<Unsupported>(s);
            out.push_back(std::move(s));
            if (stop) break;
        }
        return out;
    }

private:
    // Clamping to size()-1 relies on the End token that Lexer::run always appends.
    const Token& peek(std::size_t ahead = 0) const { return t_[std::min(p_ + ahead, t_.size() - 1)]; }
    bool isWord(std::string_view w, std::size_t ahead = 0) const {
        return peek(ahead).kind == Token::Word && equalsIgnoreCase(peek(ahead).text, w);
    }
    bool isSymbol(std::string_view s) const { return peek().kind == Token::Symbol && peek().text == s; }
    bool isName() const { return peek().kind == Token::Word || peek().kind == Token::QuotedName; }
    // A statement ends at ';', at the end of the batch, or where the next statement's keyword begins.
    bool atStatementEnd() const {
        return peek().kind == Token::End || isSymbol(";") || isWord("select") || isWord("use") || isWord("set");
    }

    Statement unsupported(std::string why) {
        return Unsupported{std::move(why)};
    }

    // Builds the tail of an error message from the token texts joined by spaces. Tokens stop being
    // added once the text reaches 60 characters, so the last one may run past that. Names appear
    // without their brackets.
    std::string rest() const {
        std::string s;
        for (std::size_t i = p_; i < t_.size() && t_[i].kind != Token::End && s.size() < 60; ++i) s += t_[i].text + " ";
        if (!s.empty()) s.pop_back();
        return s;
    }

    Statement statement() {
        if (isWord("set")) {
            ++p_;
            // SET takes every token up to the next statement boundary, the same test as
            // atStatementEnd, and keeps none of them.
            while (!(peek().kind == Token::End || isSymbol(";") || isWord("set") || isWord("select") || isWord("use")))
                ++p_;
            return Set{};
        }
        if (isWord("use")) {
            ++p_;
            // The database may be a bare word or a bracketed or double-quoted name.
            if (!isName()) return unsupported("USE needs a database name");
            Use use{peek().text};
            ++p_;
            if (!atStatementEnd()) return unsupported("unexpected text after USE: " + rest());
            return use;
        }
        if (isWord("select")) return select();
        return unsupported("only SELECT ... FROM table, USE and SET are served; got: " + rest());
    }

    Statement select() {
        ++p_;
        Select s;
        if (isSymbol("*")) {
            ++p_;
        } else if (isWord("count") && peek(1).text == "(" && peek(2).text == "*" && peek(3).text == ")") {
            s.list = Select::List::CountStar;
            p_ += 4;
        } else {
            s.list = Select::List::Columns;
            while (true) {
                if (!isName()) return unsupported("only column names, * or COUNT(*) can be selected; got: " + rest());
                s.columns.push_back(peek().text);
                ++p_;
                if (!isSymbol(",")) break;
                ++p_;
            }
        }
        if (!isWord("from")) return unsupported("SELECT needs FROM a table here; got: " + rest());
        ++p_;
        // One to three name parts; db..t leaves the schema empty.
        s.from.parts.emplace_back();
        // Each '.' opens a new empty part, and a missing name leaves it empty. Example: "db..t"
        // gives {"db", "", "t"}, while "t." ends with an empty part and is refused below.
        while (true) {
            if (isName()) {
                s.from.parts.back() = peek().text;
                ++p_;
            }
            if (!isSymbol(".")) break;
            ++p_;
            s.from.parts.emplace_back();
        }
        // Accepts one to three parts; a name that ends on a dot is rejected.
        if (s.from.parts.size() > 3 || s.from.parts.back().empty()) return unsupported("bad table name: " + rest());
        if (isWord("where")) {
            // Only a comparison of two numbers, the usual way of asking for a result's columns alone.
            if (peek(1).kind != Token::Number || peek(2).text != "=" || peek(3).kind != Token::Number) {
                return unsupported("only WHERE <number> = <number> is served; got: " + rest());
            }
            // The two numbers are compared as doubles: "1=1" keeps rows, "1 = 0" drops them, and
            // "1.0=1" counts as equal.
            s.rowsWanted = std::strtod(peek(1).text.c_str(), nullptr) == std::strtod(peek(3).text.c_str(), nullptr);
            p_ += 4;
        }
        // Any trailing clause, such as ORDER BY or a second WHERE condition, makes the statement
        // unsupported.
        if (!atStatementEnd()) return unsupported("only SELECT ... FROM table is served; got more: " + rest());
        return s;
    }

    std::vector<Token> t_;
    std::size_t p_ = 0;
};

}  // namespace

// Example: {"dbo", "No Such"} gives "dbo.No Such"; an empty middle part shows as two dots in a
// row.
std::string ObjectName::text() const {
    std::string s;
    for (std::size_t i = 0; i < parts.size(); ++i) s += (i ? "." : "") + parts[i];
    return s;
}

// A lexing failure gives a single-element vector holding one Unsupported, just as a parse failure
// does.
std::vector<Statement> parseBatch(std::string_view sqlUtf8) {
    auto tokens = Lexer(sqlUtf8).run();
    if (!tokens) return {Unsupported{"unterminated quote, bracket or comment"}};
    return Parser(std::move(*tokens)).run();
}

}  // namespace korvalo::tds::sql
