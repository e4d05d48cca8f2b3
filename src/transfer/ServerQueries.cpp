/*
 * Helpers that run small catalogue queries and refuse a transfer before it starts. QueryRows
 * collects every row of a select as UTF-8 text through a local row sink, either borrowing a client
 * from the connection or using one at hand; ServerSha1 uses it to have the server hash a text.
 * RequireTransactions and RequireRights read a TableCatalogue and throw a bilingual Exception that
 * names the table. BatchByteLimit derives a batch's byte budget from the client's largest
 * statement.
 */
#include "transfer/ServerQueries.h"
#include "base/NumberText.h"

#include "base/AnsiString.h"
#include "base/Language.h"
#include "db/TUniTable.h"
#include "transfer/TableCatalogue.h"

#include <algorithm>
#include <cstdio>

namespace korvalo {

std::vector<std::vector<std::string>> QueryRows(TUniConnection& connection, std::string_view sql,
                                                std::span<const Value> params) {
    // Borrows the connection's client for the one call through Use and returns the rows the client
    // overload builds.
    return connection.Use([&](Client& client) { return QueryRows(client, sql, params); });
}

std::vector<std::vector<std::string>> QueryRows(Client& client, std::string_view sql, std::span<const Value> params) {
    // Each value lands in `current`, which Columns sizes to the column count; EndRow moves the row
    // out and starts a fresh one of the same width. Null does nothing, so a NULL stays an empty
    // string in its slot.
    struct Collector : RowSink {
        std::vector<std::vector<std::string>> rows;
        std::vector<std::string> current;
        std::size_t width = 0;
        void Columns(std::span<const ColumnInfo> columns) override {
            width = columns.size();
            current.assign(width, {});
        }
        void Null(std::size_t) override {}
        void Integer(std::size_t c, std::int64_t v) override { current[c] = std::to_string(v); }
        void Double(std::size_t c, double v) override {
            // Seventeen significant digits are enough for any double to read back as the same
            // value.
            current[c] = GeneralText(v, 17);
        }
        void Boolean(std::size_t c, bool v) override { current[c] = v ? "1" : "0"; }
        // Names and texts travel as 8-bit text of the session; the program speaks UTF-8.
        void Text(std::size_t c, std::string_view v) override { current[c] = AnsiToUtf8(v); }
        void Wide(std::size_t c, std::u16string_view v) override { current[c] = ToUtf8(v); }
        void EndRow() override {
            rows.push_back(std::move(current));
            current.assign(width, {});
        }
    } collector;
    client.Select(sql, params, collector);
    // The collector is local, so its rows are moved out rather than copied.
    return std::move(collector.rows);
}

void RequireTransactions(const TableCatalogue& catalogue, std::string_view way) {
    // Only a known engine that is not transactional throws; when the catalogue found no engine,
    // the check passes silently.
    if (!catalogue.Engine() || catalogue.Transactional()) return;
    const std::string& table = catalogue.Table();
    const std::string& engine = *catalogue.Engine();
    const std::string mode(way);
    throw Exception(Say(table + " tablosu " + engine + " motorunda; bu motor işlemleri (transaction) geri alamaz, " +
                            mode + " aktarım da buna dayanır. Aktarım başlamadı; tabloya dokunulmadı. Bu tablo için "
                            "[transfer] mode = rows kullanın ya da tabloyu InnoDB'ye çevirin (ALTER TABLE " + table +
                            " ENGINE=InnoDB).",
                        "The table " + table + " uses the " + engine + " engine, which cannot roll back a "
                            "transaction, and a " + mode + " transfer relies on that. The transfer did not start; the "
                            "table was not touched. Use [transfer] mode = rows for this table, or convert it to "
                            "InnoDB (ALTER TABLE " + table + " ENGINE=InnoDB)."));
}

std::string ServerSha1(TUniConnection& connection, std::string_view text) {
    const Value params[] = {FromUtf8(text)};
    // Of the UTF-8 bytes, whatever the session's character set.
    return QueryRows(connection, "SELECT SHA1(CONVERT(? USING utf8mb4))", params).at(0).at(0);
}

void RequireRights(const TableCatalogue& catalogue, std::span<const Right> rights) {
    // Rights are checked in the order given, and the first one missing ends the loop, so the
    // message names only that one.
    for (const Right& right : rights) {
        if (catalogue.Holds(right.privilege)) continue;
        const std::string& table = catalogue.Table();
        throw Exception(Say("MySQL kullanıcısının " + table + " tablosunda " + right.privilege + " yetkisi yok (" +
                                right.turkishUse + " gerekir). Aktarım başlamadı; tabloya dokunulmadı.",
                            "The MySQL user lacks the " + std::string(right.privilege) + " privilege on the table " +
                                table + " (needed " + right.englishUse +
                                "). The transfer did not start; the table was not touched."));
    }
}

std::size_t BatchByteLimit(TUniConnection& connection) {
    const std::size_t packet = connection.Use([](Client& client) { return client.MaxStatementBytes(); });
    // Three quarters of the packet goes to values and a quarter is left for the statement's text,
    // then the result is held between 16 KiB and 8 MiB. With a 1 MiB packet the limit is 786432
    // bytes, a 16 MiB packet gives 12 MiB and is cut to 8 MiB, and a 16 KiB packet gives 12288 and
    // is raised to 16384.
    return std::clamp<std::size_t>(packet - packet / 4, 16 * 1024, 8 * 1024 * 1024);
}

}  // namespace korvalo
