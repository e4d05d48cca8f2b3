// The least an ODBC program does to receive a result: every column bound once, column-wise, to
// arrays of a thousand rows, and SQLFetch until the end. What the source read is compared with.
#pragma once

#include <cstddef>
#include <string>

namespace korvalo::bench {

struct BareRead {
    std::size_t rows = 0;
    double seconds = 0;  // from SQLExecDirect to the last fetch
    double checksum = 0; // keeps the loop honest: the sum of the values' lengths and numbers
};

// Runs sql on the TDS test server at port (127.0.0.1) through the FreeTDS driver, with the
// connection options the SQL Server client uses. Throws std::runtime_error on any failure.
BareRead BareOdbcRead(int port, const std::string& database, const std::string& user, const std::string& password,
                      const std::string& sql);

}  // namespace korvalo::bench
