/*
 * Reads one line holding a JSON object into a map from key to text, using a small hand-written
 * cursor. Reader keeps a view and a position. Take and End skip blanks first, String unescapes a
 * quoted string, and Value returns any value as text. skipNested steps over objects and arrays,
 * calling String so that brackets inside quotes do not count. Parse requires '{', then key:value
 * pairs separated by commas, then '}' with nothing after it but blanks.
 */
#include "notify/JsonLine.h"

#include <cstdlib>

namespace korvalo {

namespace {

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    void Blanks() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r' || text_[at_] == '\n')) ++at_;
    }
    bool Take(char c) {
        Blanks();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool End() {
        Blanks();
        return at_ == text_.size();
    }

    // Stops at the first unescaped quote. Running out of text, even straight after a backslash,
    // gives nullopt.
    std::optional<std::string> String() {
        if (!Take('"')) return std::nullopt;
        std::string out;
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (c == '"') return out;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= text_.size()) return std::nullopt;
            const char e = text_[at_++];
            switch (e) {
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'u': {
                    if (at_ + 4 > text_.size()) return std::nullopt;
                    // strtoul stops at the first non-hex character, so "12zz" yields 0x12, and the
                    // four characters are consumed either way.
                    unsigned long code = std::strtoul(std::string(text_.substr(at_, 4)).c_str(), nullptr, 16);
                    at_ += 4;
                    // A pair of surrogates stands for one character beyond the first plane.
                    if (code >= 0xD800 && code < 0xDC00 && text_.substr(at_, 2) == "\\u" && at_ + 6 <= text_.size()) {
                        const unsigned long low = std::strtoul(std::string(text_.substr(at_ + 2, 4)).c_str(), nullptr, 16);
                        at_ += 6;
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    }
                    appendUtf8(out, code);
                    break;
                }
                default: out += e;  // \" \\ \/
            }
        }
        return std::nullopt;
    }

    // Any value, as its text: strings unescaped, the rest as written.
    std::optional<std::string> Value() {
        Blanks();
        if (at_ >= text_.size()) return std::nullopt;
        if (text_[at_] == '"') return String();
        // A scalar runs to ',', '}', ']' or a space, so "true}" gives "true".
        const std::size_t begin = at_;
        if (text_[at_] == '{' || text_[at_] == '[') {
            if (!skipNested()) return std::nullopt;
            return std::string(text_.substr(begin, at_ - begin));
        }
        while (at_ < text_.size() && text_[at_] != ',' && text_[at_] != '}' && text_[at_] != ']' && text_[at_] != ' ') ++at_;
        // Nothing before a delimiter, as in "{\"a\":}", is not a value.
        if (at_ == begin) return std::nullopt;
        return std::string(text_.substr(begin, at_ - begin));
    }

private:
    // One to four bytes by range: 0xE9 gives 0xC3 0xA9.
    static void appendUtf8(std::string& out, unsigned long code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // Counts brackets from the opening one and ends just after the bracket that brings the depth
    // back to 0.
    bool skipNested() {
        int depth = 0;
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c == '"') {
                if (!String()) return false;
                continue;
            }
            ++at_;
            if (c == '{' || c == '[') ++depth;
            if ((c == '}' || c == ']') && --depth == 0) return true;
        }
        return false;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

std::optional<JsonLine> JsonLine::Parse(std::string_view line) {
    Reader in(line);
    JsonLine out;
    if (!in.Take('{')) return std::nullopt;
    // "{}" with nothing after it is a valid line with no members.
    if (in.Take('}')) return in.End() ? std::optional(out) : std::nullopt;
    do {
        auto key = in.String();
        if (!key || !in.Take(':')) return std::nullopt;
        auto value = in.Value();
        if (!value) return std::nullopt;
        // A repeated key keeps its last value.
        out.members_[*key] = std::move(*value);
    } while (in.Take(','));
    // Text after the closing brace, other than blanks, rejects the line.
    if (!in.Take('}') || !in.End()) return std::nullopt;
    return out;
}

std::string JsonLine::Text(const std::string& key) const {
    const auto it = members_.find(key);
    return it == members_.end() ? std::string() : it->second;
}

long long JsonLine::Number(const std::string& key) const {
    const std::string text = Text(key);
    // Only plain digits count, so "-3", "1.5" and "" all give 0, while "42" gives 42.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return 0;
    return std::strtoll(text.c_str(), nullptr, 10);
}

}  // namespace korvalo
