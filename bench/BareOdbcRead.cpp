/*
 * Opens an ODBC connection to the TDS test server, runs one statement and fetches its whole result
 * in blocks of kBlockRows rows, bound column-wise, timing everything from the execute to the last
 * fetch. Each column's C type and cell width come from SQLDescribeCol: integers widen to 64-bit,
 * floats and decimals become doubles, wide text takes two bytes a character. The checksum makes
 * the loop touch every cell it fetched. Any failure throws std::runtime_error carrying the
 * driver's diagnostics.
 */
#include "BareOdbcRead.h"

#include "BenchSupport.h"
#include "tds/OdbcClient.h"

#include <sql.h>
#include <sqlext.h>

#include <stdexcept>
#include <vector>

namespace korvalo::bench {

namespace {

// Rows per SQLFetch; every column's cell and indicator arrays are sized for this many rows.
constexpr SQLULEN kBlockRows = 1000;

std::runtime_error failure(const char* what, SQLSMALLINT type, SQLHANDLE handle) {
    return std::runtime_error(std::string("bare read: ") + what + ": " +
                              tds::test::describe(tds::test::readDiagnostics(type, handle)));
}

}  // namespace

BareRead BareOdbcRead(int port, const std::string& database, const std::string& user, const std::string& password,
                      const std::string& sql) {
    tds::test::Connection connection;
    if (!connection.connect(tds::test::connectionString(static_cast<std::uint16_t>(port), database, user, password, 10))) {
        throw std::runtime_error("bare read: connect: " + tds::test::describe(connection.diagnostics()));
    }
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, connection.handle(), &stmt);
    // Frees the statement handle on every way out, the throws below included.
    struct Free {
        SQLHSTMT s;
        ~Free() { SQLFreeHandle(SQL_HANDLE_STMT, s); }
    } free{stmt};

    // Started before SQLExecDirect, so the time includes the server running the query, not only
    // the fetches.
    const Stopwatch watch;
    // SQLExecDirect takes a non-const SQLCHAR*, so the text is copied and given a terminating
    // zero.
    std::vector<SQLCHAR> text(sql.begin(), sql.end());
    text.push_back(0);
    if (!SQL_SUCCEEDED(SQLExecDirect(stmt, text.data(), SQL_NTS))) throw failure("select", SQL_HANDLE_STMT, stmt);
    SQLSMALLINT columns = 0;
    SQLNumResultCols(stmt, &columns);

    struct Bound {
        SQLSMALLINT cType = SQL_C_CHAR;
        std::size_t cellBytes = 0;
        std::vector<unsigned char> cells;
        std::vector<SQLLEN> indicators;
    };
    std::vector<Bound> bound(static_cast<std::size_t>(columns));
    SQLULEN fetched = 0;
    // Column-wise binding gives each column its own array; fetched receives the rows in each
    // block, which can be fewer than 1000 in the last one.
    SQLSetStmtAttr(stmt, SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(SQL_BIND_BY_COLUMN), 0);
    SQLSetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(kBlockRows), 0);
    SQLSetStmtAttr(stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
    for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(columns); ++c) {
        SQLCHAR name[256];
        SQLSMALLINT nameLength = 0, type = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        SQLDescribeCol(stmt, c, name, sizeof name, &nameLength, &type, &size, &digits, &nullable);
        Bound& b = bound[c - 1];
        // Character columns take size bytes plus a terminator: a size of 50 gives 51 bytes a cell,
        // 51,000 for the column.
        b.cellBytes = size + 1;
        switch (type) {
            case SQL_INTEGER: case SQL_SMALLINT: case SQL_TINYINT: case SQL_BIGINT: b.cType = SQL_C_SBIGINT; b.cellBytes = 8; break;
            case SQL_BIT: b.cType = SQL_C_BIT; b.cellBytes = 1; break;
            case SQL_FLOAT: case SQL_DOUBLE: case SQL_REAL: case SQL_DECIMAL: case SQL_NUMERIC: b.cType = SQL_C_DOUBLE; b.cellBytes = 8; break;
            case SQL_TYPE_TIMESTAMP: b.cType = SQL_C_TYPE_TIMESTAMP; b.cellBytes = sizeof(SQL_TIMESTAMP_STRUCT); break;
            case SQL_GUID: b.cType = SQL_C_GUID; b.cellBytes = sizeof(SQLGUID); break;
            // A size of 50 gives (50 + 1) * 2 = 102 bytes a cell.
            case SQL_WCHAR: case SQL_WVARCHAR: b.cType = SQL_C_WCHAR; b.cellBytes = (size + 1) * 2; break;
            default: break;
        }
        // A size of 0 or over 8000 gives no fixed width worth binding, so the read refuses.
        if ((b.cType == SQL_C_CHAR || b.cType == SQL_C_WCHAR) && (size == 0 || size > 8000)) {
            throw std::runtime_error("bare read: column " + std::to_string(c) + " is too long to bind");
        }
        b.cells.resize(b.cellBytes * kBlockRows);
        b.indicators.resize(kBlockRows);
        SQLBindCol(stmt, c, b.cType, b.cells.data(), static_cast<SQLLEN>(b.cellBytes), b.indicators.data());
    }

    BareRead result;
    // Only SQL_NO_DATA ends the loop; SQL_SUCCESS_WITH_INFO counts as success.
    for (SQLRETURN rc; (rc = SQLFetch(stmt)) != SQL_NO_DATA;) {
        if (!SQL_SUCCEEDED(rc)) throw failure("fetch", SQL_HANDLE_STMT, stmt);
        result.rows += fetched;
        for (const Bound& b : bound) {
            for (SQLULEN r = 0; r < fetched; ++r) {
                if (b.indicators[r] == SQL_NULL_DATA) continue;
                // Doubles add their value; every other type adds its indicator, the length the
                // driver reported.
                if (b.cType == SQL_C_DOUBLE) result.checksum += *reinterpret_cast<const double*>(&b.cells[r * b.cellBytes]);
                else result.checksum += static_cast<double>(b.indicators[r]);
            }
        }
    }
    result.seconds = watch.seconds();
    return result;
}

}  // namespace korvalo::bench
