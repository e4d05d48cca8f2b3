#pragma once

#include "db/TUniConnection.h"

#include <cstdint>
#include <string>

namespace korvalo::test {

// Points the connection at a server on this machine as root.
inline void PointAtAsRoot(TUniConnection& c, std::uint16_t port, const std::string& password,
                          const std::string& database) {
    c.SetServer("127.0.0.1");
    c.SetPort(port);
    c.SetUsername("root");
    c.SetPassword(password);
    c.SetDatabase(database);
}

// The one value of a one-row query on the connection, as text; empty for NULL or no row.
inline std::string OneValue(TUniConnection& connection, const std::string& sql) {
    return connection.Use([&](Client& client) {
        struct One : RowSink {
            std::string text;
            void Columns(std::span<const ColumnInfo>) override {}
            void Null(std::size_t) override {}
            void Integer(std::size_t, std::int64_t v) override { text = std::to_string(v); }
            void Double(std::size_t, double) override {}
            void Boolean(std::size_t, bool) override {}
            void Text(std::size_t, std::string_view v) override { text = std::string(v); }
            void Wide(std::size_t, std::u16string_view) override {}
            void EndRow() override {}
        } one;
        client.Select(sql, {}, one);
        return one.text;
    });
}

}  // namespace korvalo::test
