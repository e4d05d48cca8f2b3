#include "transfer/merge/CollationKeys.h"

#include "base/Exception.h"
#include "base/Language.h"
#include "db/TUniConnection.h"
#include "transfer/ServerQueries.h"
#include "transfer/TableCatalogue.h"

#include <algorithm>

namespace korvalo {

namespace {

// Texts a statement carries.
constexpr std::size_t kBatch = 256;

bool plainName(const std::string& name) {
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// At least the characters the text has, as the server counts them.
std::size_t charactersOf(const Value& v) {
    if (const auto* a = std::get_if<AnsiString>(&v)) {
        if (AnsiCodePage() != kUtf8CodePage) return a->size();
        return static_cast<std::size_t>(
            std::count_if(a->begin(), a->end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    }
    if (const auto* w = std::get_if<WideString>(&v)) return w->size();
    return 0;
}

std::string bytesOf(const Value& v) {
    if (const auto* a = std::get_if<AnsiString>(&v)) return *a;
    if (const auto* w = std::get_if<WideString>(&v)) return ToUtf8(*w);
    return {};
}

// The one row of keys, each as the server's bytes.
class KeyRow final : public RowSink {
public:
    explicit KeyRow(std::vector<std::string>& keys) : keys_(keys) {}
    void Columns(std::span<const ColumnInfo>) override {}
    void Null(std::size_t) override {}
    void Integer(std::size_t, std::int64_t) override {}
    void Double(std::size_t, double) override {}
    void Boolean(std::size_t, bool) override {}
    void Text(std::size_t c, std::string_view v) override { keys_[first_ + c] = std::string(v); }
    void Wide(std::size_t c, std::u16string_view v) override { keys_[first_ + c] = ToUtf8(v); }
    void EndRow() override {}
    // Room for the keys of this statement, before it runs.
    void Expect(std::size_t count) {
        first_ = keys_.size();
        keys_.resize(keys_.size() + count);
    }

private:
    std::vector<std::string>& keys_;
    std::size_t first_ = 0;
};

}  // namespace

CollationKeys::CollationKeys(TUniConnection& connection, const CatalogueColumn& column)
    : connection_(connection), characterSet_(column.characterSet), collation_(column.collation) {}

void CollationKeys::validate() {
    if (validated_) return;
    // The names go into the statement's text: only a collation the server lists, of that
    // character set, and only names of letters, digits and underscores.
    // MariaDB 10.10 and later name a collation that serves several character sets (the UCA-14.0
    // ones) without its character set in the catalogue, and a column by its full name, which is
    // the two joined; this one table has both on every MariaDB and MySQL.
    bool known = plainName(collation_) && plainName(characterSet_);
    if (known) {
        const Value names[] = {AnsiString(characterSet_), AnsiString(collation_), AnsiString(collation_)};
        const auto rows = QueryRows(connection_,
                                    "SELECT COUNT(*) FROM information_schema.COLLATION_CHARACTER_SET_APPLICABILITY "
                                    "WHERE CHARACTER_SET_NAME = ? AND (COLLATION_NAME = ? OR "
                                    "CONCAT(CHARACTER_SET_NAME, '_', COLLATION_NAME) = ?)",
                                    names);
        known = rows.size() == 1 && rows[0][0] != "0";
    }
    if (!known) {
        throw Exception(Say("Sunucu kod sütununun karşılaştırma kuralını (collation) tanımıyor: " + collation_ + " (" +
                                characterSet_ + ").",
                            "The server does not know the code column's collation: " + collation_ + " (" +
                                characterSet_ + ")."));
    }
    validated_ = true;
}

std::vector<std::string> CollationKeys::Of(std::span<const Value> texts) {
    std::vector<std::string> keys;
    keys.reserve(texts.size());
    if (Bytes()) {
        for (const Value& text : texts) keys.push_back(bytesOf(text));
        return keys;
    }
    validate();
    std::size_t length = 1;
    for (const Value& text : texts) length = std::max(length, charactersOf(text));
    const std::string weighed = "WEIGHT_STRING(CAST(? AS CHAR CHARACTER SET " + characterSet_ + ") COLLATE " +
                                collation_ + " AS CHAR(" + std::to_string(length) + "))";
    KeyRow row(keys);
    for (std::size_t from = 0; from < texts.size(); from += kBatch) {
        const std::size_t count = std::min(kBatch, texts.size() - from);
        std::string sql = "SELECT ";
        for (std::size_t i = 0; i < count; ++i) sql += (i ? ", " : "") + weighed;
        row.Expect(count);
        connection_.Use([&](Client& client) { client.Select(sql, texts.subspan(from, count), row); });
    }
    return keys;
}

}  // namespace korvalo
