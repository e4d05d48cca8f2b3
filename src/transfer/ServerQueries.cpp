#include "transfer/ServerQueries.h"

#include "base/AnsiString.h"
#include "db/TUniConnection.h"

#include <cstdio>

namespace korvalo {

std::vector<std::vector<std::string>> QueryRows(TUniConnection& connection, std::string_view sql,
                                                std::span<const Value> params) {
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
            char text[32];
            std::snprintf(text, sizeof text, "%.17g", v);
            current[c] = text;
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
    connection.Use([&](Client& client) { client.Select(sql, params, collector); });
    return std::move(collector.rows);
}

}  // namespace korvalo
