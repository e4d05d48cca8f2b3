/*
 * Runs SQL on SQL Server through the ODBC API and streams query results into a RowSink. Login
 * builds a connection string from the settings, may hold a per-login freetds.conf in place for the
 * connect call, connects, and remembers the socket the login opened so that Interrupt can shut it.
 * Each Execute or Select allocates a fresh statement with a query timeout. Select skips results
 * that have no columns, and a ResultReader describes each column, then either fetches blocks of
 * rows into column-wise buffers or reads long values piecewise with SQLGetData. Failed calls
 * become an EUniError through raise, and noticingLostLink rewords errors that come from a dead
 * link.
 */
#include "db/sqlserver/SqlServerClient.h"
#include "base/NumberText.h"

#include "base/AnsiString.h"
#include "base/Language.h"
#include "base/Platform.h"
#include "db/EUniError.h"
#include "db/LinkSocket.h"
#include "db/sqlserver/FreeTdsConfig.h"
#include "db/sqlserver/Odbc.h"
#include "db/sqlserver/OdbcDriver.h"
#include "db/sqlserver/TlsProbe.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace korvalo {

namespace {

// sqlText, wideView and the piecewise reader cast between SQLWCHAR and char16_t, which is only
// valid when the sizes match; a platform with four-byte SQLWCHAR fails to build here instead of
// misreading text.
static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "SQLWCHAR is one UTF-16 unit");

// SQL Server's own type codes, which only Microsoft's headers name.
constexpr SQLSMALLINT kSqlSsTime2 = -154;

// ---------------------------------------------------------------------------------------------
// Handles

template <SQLSMALLINT HandleType>
struct FreeOdbcHandle {
    // This is the unique_ptr deleter for environment and statement handles. Fixing the handle type
    // at compile time makes each alias free its handle with the matching SQL_HANDLE_ kind.
    void operator()(SQLHANDLE handle) const noexcept { SQLFreeHandle(HandleType, handle); }
};

// A connection handle cannot be freed while connected; disconnecting one that never connected
// only records a diagnostic nobody reads.
struct DisconnectAndFree {
    void operator()(SQLHDBC dbc) const noexcept {
        SQLDisconnect(dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    }
};

using EnvHandle = std::unique_ptr<void, FreeOdbcHandle<SQL_HANDLE_ENV>>;
using DbcHandle = std::unique_ptr<void, DisconnectAndFree>;
using StmtHandle = std::unique_ptr<void, FreeOdbcHandle<SQL_HANDLE_STMT>>;

// Hands the driver a pointer into the string's own buffer. The length is always passed separately,
// so no terminator is relied on, and the string must outlive the call.
SQLWCHAR* sqlText(std::u16string& text) { return reinterpret_cast<SQLWCHAR*>(text.data()); }

// The length is counted in UTF-16 units, not bytes.
std::u16string_view wideView(const SQLWCHAR* text, std::size_t length) {
    return {reinterpret_cast<const char16_t*>(text), length};
}

// ---------------------------------------------------------------------------------------------
// Diagnostics

struct DiagRecord {
    // The message converted to UTF-8. native is the driver's or server's error number, 0 when
    // there is none; relevanceRank sorts by it, and raise uses it as the error code.
    std::string text;
    SQLINTEGER native = 0;
    std::string state;  // SQLSTATE
};

// Collects the records of a handle, starting at record 1, until SQLGetDiagRecW stops succeeding or
// 63 records have been read.
std::vector<DiagRecord> diagnostics(SQLSMALLINT handleType, SQLHANDLE handle) {
    std::vector<DiagRecord> records;
    // With a null handle there are no records, so raise falls back to its "failed without a
    // diagnostic" message.
    if (!handle) return records;
    std::vector<SQLWCHAR> message(1024);
    for (SQLSMALLINT i = 1; i < 64; ++i) {
        SQLWCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        SQLRETURN rc = SQLGetDiagRecW(handleType, handle, i, state, &native, message.data(),
                                      static_cast<SQLSMALLINT>(message.size()), &length);
        // The returned length counts characters and excludes the terminator, so a length at or
        // past the buffer size means the message was cut. For example, a 1500-unit message grows
        // the buffer to 1501 units and the same record is read again.
        if (rc == SQL_SUCCESS_WITH_INFO && static_cast<std::size_t>(length) >= message.size()) {
            message.resize(static_cast<std::size_t>(length) + 1);
            rc = SQLGetDiagRecW(handleType, handle, i, state, &native, message.data(),
                                static_cast<SQLSMALLINT>(message.size()), &length);
        }
        // SQL_NO_DATA after the last record ends the loop, and so does a failure to read the
        // diagnostics themselves.
        if (!SQL_SUCCEEDED(rc)) break;
        // Clamps the reported length to the buffer minus its terminator, so a negative or
        // oversized report still gives a view inside the buffer.
        const std::size_t used = std::min<std::size_t>(std::max<SQLSMALLINT>(length, 0), message.size() - 1);
        std::string sqlState;
        // The SQLSTATE is five ASCII characters in a six-unit array. Zero units are skipped, and
        // each remaining unit is narrowed to a char.
        for (const SQLWCHAR c : state) {
            if (c) sqlState += static_cast<char>(c);
        }
        records.push_back({ToUtf8(wideView(message.data(), used)), native, std::move(sqlState)});
    }
    return records;
}

// This is the native number SQL Server gives a refused login. relevanceRank places it behind
// records that give a more specific reason.
constexpr SQLINTEGER kLoginFailed = 18456;
// FreeTDS's TDSECONN: the link broke off during the login's opening exchange.
constexpr int kConnectionFailed = 20002;

// The most telling record first. SQL Server ends every refused login with 18456 "Login failed",
// after the reason when it has one (4060 "Cannot open database"), but the driver lists 18456
// first; the driver's own follow-ups without a number ("Unable to connect to data source") go last.
int relevanceRank(const DiagRecord& record) {
    // Numbered records other than 18456 rank 0, 18456 ranks 1, and records without a number rank
    // 2. For example, records 18456, 4060, 0 sort to 4060, 18456, 0.
    if (record.native == 0) return 2;
    return record.native == kLoginFailed ? 1 : 0;
}

// Throws an EUniError built from the handle's diagnostics. stable_sort orders the records by
// relevanceRank while keeping the driver's order among records of equal rank. Each distinct
// non-empty text is joined with newlines, the code is the first sorted record's native number, and
// the kind is LinkLost when any SQLSTATE starts with "08".
[[noreturn]] void raise(SQLSMALLINT handleType, SQLHANDLE handle, std::string_view action) {
    std::vector<DiagRecord> records = diagnostics(handleType, handle);
    std::stable_sort(records.begin(), records.end(), [](const DiagRecord& a, const DiagRecord& b) {
        return relevanceRank(a) < relevanceRank(b);
    });
    std::string text;
    // These views point into records' strings, which stay in place because records is not changed
    // after the sort.
    std::vector<std::string_view> seen;
    for (const DiagRecord& record : records) {
        if (record.text.empty() || std::find(seen.begin(), seen.end(), record.text) != seen.end()) continue;
        seen.push_back(record.text);
        if (!text.empty()) text += '\n';
        text += record.text;
    }
    // Reached when there are no records, or when every record's text is empty: only the action's
    // name can be reported.
    if (text.empty()) {
        throw EUniError(Say(std::string(action) + " bir tanı bildirmeden başarısız oldu",
                            std::string(action) + " failed without a diagnostic"));
    }
    // Class 08 is the link itself: the server went away, or the connection was ended.
    const bool linkLost = std::any_of(records.begin(), records.end(),
                                      [](const DiagRecord& r) { return r.state.rfind("08", 0) == 0; });
    // After the sort, the first record carries the most telling number, for example 4060 rather
    // than 18456.
    throw EUniError(std::move(text), records.empty() ? 0 : static_cast<int>(records.front().native),
                    linkLost ? Fault::LinkLost : Fault::Other);
}

// SQL_SUCCEEDED accepts SQL_SUCCESS and SQL_SUCCESS_WITH_INFO, so warnings are dropped. Every
// other return raises, including SQL_NO_DATA, which is why callers that expect SQL_NO_DATA test
// for it before calling check.
void check(SQLRETURN rc, SQLSMALLINT handleType, SQLHANDLE handle, std::string_view action) {
    if (!SQL_SUCCEEDED(rc)) raise(handleType, handle, action);
}

// ---------------------------------------------------------------------------------------------
// Result columns

// Decimal: a NUMERIC or DECIMAL as the driver writes it, read here. FreeTDS turns one into a double
// through the C library's atof, which in a Turkish locale stops at the decimal point.
enum class Read : std::uint8_t { Char, Wide, Integer, Boolean, Double, Decimal, Timestamp, Date, Time, Guid, Binary };

// Describes how one column is fetched. read picks the branch in deliver, cType is the C type asked
// of the driver, bound says whether the column has a buffer (otherwise it is read piecewise), and
// cellBytes is one row's share of the buffer.
struct ColumnPlan {
    Read read = Read::Char;
    SQLSMALLINT cType = SQL_C_CHAR;
    bool bound = false;
    SQLLEN cellBytes = 0;
    std::vector<unsigned char> buffer;  // rows x cellBytes, column-wise binding
    // One length-or-NULL indicator for each row of the block, filled by the driver on every fetch.
    std::vector<SQLLEN> indicators;
};

// The result of describe's type switch: the kind reported to callers, plus how and as which C type
// the value is read.
struct KindRule {
    ColumnKind kind;
    Read read;
    SQLSMALLINT cType;
};

// The most bytes one character of the server's text can take in the ANSI code page; char buffers
// are sized from it. For example, varchar(100) under UTF-8 gets 100*3+1 = 301 bytes.
int maxBytesPerChar(int codePage) {
    switch (codePage) {
        case kUtf8CodePage: return 3;  // one UTF-16 unit of the server's text
        case 932: case 936: case 949: case 950: return 2;
        default: return 1;
    }
}

// Compares text from the driver with a lowercase ASCII literal, folding only A-Z on the left side,
// so "MONEY" matches "money". b must already be lowercase.
bool equalsAscii(std::u16string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char16_t c = a[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        // A unit above 0xFF can never equal the byte, so non-ASCII text never matches.
        if (c != static_cast<unsigned char>(b[i])) return false;
    }
    return true;
}

// `digits` decimal digits, zero-padded; returns the end of what it wrote.
char* putDigits(char* out, unsigned value, int digits) {
    // Fills the digits from the right and drops any higher digits that do not fit. For example, 7
    // with 2 digits gives "07", and 12345 with 4 digits writes "2345".
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + digits;
}

// Writes "YYYY-MM-DD", ten characters with no terminator, and returns the count so the caller can
// build a string_view.
std::size_t formatDate(char* out, const SQL_DATE_STRUCT& d) {
    char* p = putDigits(out, static_cast<unsigned>(d.year), 4);
    *p++ = '-';
    p = putDigits(p, d.month, 2);
    *p++ = '-';
    p = putDigits(p, d.day, 2);
    return static_cast<std::size_t>(p - out);
}

// Writes "YYYY-MM-DD hh:mm:ss", adding ".mmm" only when the milliseconds are nonzero. The result
// is at most 23 characters, which fits deliver's 64-byte buffer.
std::size_t formatTimestamp(char* out, const SQL_TIMESTAMP_STRUCT& t) {
    char* p = out + formatDate(out, SQL_DATE_STRUCT{t.year, t.month, t.day});
    *p++ = ' ';
    p = putDigits(p, t.hour, 2);
    *p++ = ':';
    p = putDigits(p, t.minute, 2);
    *p++ = ':';
    p = putDigits(p, t.second, 2);
    // fraction is in nanoseconds, and the division keeps whole milliseconds. For example,
    // 123456789 gives 123, while 999999 gives 0, so no fraction is written.
    const unsigned milliseconds = t.fraction / 1000000u;
    if (milliseconds != 0) {
        *p++ = '.';
        p = putDigits(p, milliseconds, 3);
    }
    return static_cast<std::size_t>(p - out);
}

// The driver writes time(n) as "hh:mm:ss[.fffffff]"; the program knows milliseconds only.
std::string_view normalizeTime(std::string_view text, char* out) {
    // For example, "10:20:30.1230000" becomes "10:20:30.123", "10:20:30.0000000" becomes
    // "10:20:30", and "10:20:30.5" becomes "10:20:30.500". The result may point into out, so out
    // must outlive it and needs dot+4 bytes.
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos) return text;
    std::string_view fraction = text.substr(dot + 1, 3);
    // Only the first three fraction digits are checked, so ".0004" also becomes whole seconds.
    if (fraction.find_first_not_of('0') == std::string_view::npos) return text.substr(0, dot);
    std::memcpy(out, text.data(), dot + 1);
    std::size_t n = dot + 1;
    // Pads a fraction shorter than three digits with zeros.
    for (std::size_t i = 0; i < 3; ++i) out[n++] = i < fraction.size() ? fraction[i] : '0';
    return {out, n};
}

// Writes 38 characters, "{8-4-4-4-12}", in uppercase hex, which matches the width describe reports
// for Guid. Data4's first two bytes form the fourth group and its other six form the last.
std::size_t formatGuid(char* out, const SQLGUID& g) {
    static constexpr char hex[] = "0123456789ABCDEF";
    char* p = out;
    auto put = [&p](std::uint64_t value, int nibbles) {
        for (int i = nibbles - 1; i >= 0; --i) *p++ = hex[(value >> (i * 4)) & 0xF];
    };
    *p++ = '{';
    put(g.Data1, 8);
    *p++ = '-';
    put(g.Data2, 4);
    *p++ = '-';
    put(g.Data3, 4);
    *p++ = '-';
    put(g.Data4[0], 2);
    put(g.Data4[1], 2);
    *p++ = '-';
    for (int i = 2; i < 8; ++i) put(g.Data4[i], 2);
    *p++ = '}';
    return static_cast<std::size_t>(p - out);
}

// ---------------------------------------------------------------------------------------------
// Reading one result

class ResultReader {
public:
    // Describes every column, in order, so columns() is complete before fetchAll. If a describe
    // call throws, nothing has been bound yet.
    ResultReader(SQLHSTMT stmt, SQLSMALLINT columnCount) : stmt_(stmt) {
        columns_.resize(static_cast<std::size_t>(columnCount));
        plans_.resize(static_cast<std::size_t>(columnCount));
        for (SQLSMALLINT i = 0; i < columnCount; ++i) describe(static_cast<SQLUSMALLINT>(i + 1));
    }

    const std::vector<ColumnInfo>& columns() const { return columns_; }

    // The statement keeps pointers into this reader's buffers and members, so no second copy may
    // exist.
    ResultReader(const ResultReader&) = delete;
    ResultReader& operator=(const ResultReader&) = delete;

    // The buffers die with this reader; the statement must not point at them any more, also when
    // a sink threw half-way.
    ~ResultReader() {
        SQLFreeStmt(stmt_, SQL_UNBIND);
        // status_ and fetched_ are members too, so the driver's pointers to them are cleared along
        // with the bindings.
        SQLSetStmtAttr(stmt_, SQL_ATTR_ROW_STATUS_PTR, nullptr, 0);
        SQLSetStmtAttr(stmt_, SQL_ATTR_ROWS_FETCHED_PTR, nullptr, 0);
    }

    // Binds the columns, sets up block fetching, then calls SQLFetch until SQL_NO_DATA. Each
    // fetched row goes to the sink column by column and is followed by EndRow.
    void fetchAll(RowSink& sink) {
        bind();
        // Rows arrive in blocks of rows_; a block is only worth its buffers when no column has to
        // be read piecewise, since SQLGetData reads from the current row of a single-row cursor.
        setAttribute(SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(SQL_BIND_BY_COLUMN));
        // ODBC takes an integer attribute value through the pointer argument, hence the cast of
        // rows_.
        setAttribute(SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(rows_));
        setAttribute(SQL_ATTR_ROW_STATUS_PTR, status_.data());
        setAttribute(SQL_ATTR_ROWS_FETCHED_PTR, &fetched_);

        for (;;) {
            // Reset before each fetch, so a fetch that reports no count delivers no rows.
            fetched_ = 0;
            const SQLRETURN rc = SQLFetch(stmt_);
            if (rc == SQL_NO_DATA) break;
            check(rc, SQL_HANDLE_STMT, stmt_, "SQLFetch");
            for (SQLULEN row = 0; row < fetched_; ++row) {
                // Rows the driver marks as absent are skipped. A row in error raises with the
                // statement's diagnostics, and the rows after it in the block are not delivered.
                if (status_[row] == SQL_ROW_NOROW) continue;
                if (status_[row] == SQL_ROW_ERROR) raise(SQL_HANDLE_STMT, stmt_, "SQLFetch");
                // Columns are delivered in ascending order, which is the order in which ODBC lets
                // SQLGetData read the piecewise ones.
                for (std::size_t c = 0; c < plans_.size(); ++c) deliver(c, row, sink);
                sink.EndRow();
            }
        }
    }

private:
    // Reads a column's name, SQL type, size and auto-unique flag, maps them to a kind and a read
    // rule, and sizes its buffer.
    void describe(SQLUSMALLINT number) {
        ColumnInfo& info = columns_[number - 1];
        ColumnPlan& plan = plans_[number - 1];

        std::vector<SQLWCHAR> name(256);
        SQLSMALLINT nameLength = 0, dataType = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        SQLRETURN rc = SQLDescribeColW(stmt_, number, name.data(), static_cast<SQLSMALLINT>(name.size()), &nameLength,
                                       &dataType, &size, &digits, &nullable);
        check(rc, SQL_HANDLE_STMT, stmt_, "SQLDescribeCol");
        // nameLength excludes the terminator, so a name that filled the buffer is described again
        // with room for all of it.
        if (static_cast<std::size_t>(nameLength) >= name.size()) {
            name.resize(static_cast<std::size_t>(nameLength) + 1);
            check(SQLDescribeColW(stmt_, number, name.data(), static_cast<SQLSMALLINT>(name.size()), &nameLength,
                                  &dataType, &size, &digits, &nullable),
                  SQL_HANDLE_STMT, stmt_, "SQLDescribeCol");
        }
        info.name = ToUtf8(wideView(name.data(), static_cast<std::size_t>(std::max<SQLSMALLINT>(nameLength, 0))));

        // SQL_DESC_AUTO_UNIQUE_VALUE is numeric, so it comes back through the last argument. Only
        // the SQL_INTEGER case uses it.
        SQLLEN autoUnique = 0;
        check(SQLColAttributeW(stmt_, number, SQL_DESC_AUTO_UNIQUE_VALUE, nullptr, 0, nullptr, &autoUnique),
              SQL_HANDLE_STMT, stmt_, "SQLColAttribute");

        // varchar(max) and its kin describe themselves either as long types or with a size no
        // bounded column can have.
        const bool huge = size == 0 || size > 8000;
        const KindRule rule = [&]() -> KindRule {
            switch (dataType) {
                case SQL_VARCHAR: return huge ? KindRule{ColumnKind::Memo, Read::Char, SQL_C_CHAR}
                                              : KindRule{ColumnKind::String, Read::Char, SQL_C_CHAR};
                case SQL_CHAR: return {ColumnKind::FixedChar, Read::Char, SQL_C_CHAR};
                case SQL_LONGVARCHAR: return {ColumnKind::Memo, Read::Char, SQL_C_CHAR};
                // nvarchar sizes count characters, so the bound for a bounded column is 4000 here
                // rather than 8000.
                case SQL_WVARCHAR: return size == 0 || size > 4000 ? KindRule{ColumnKind::WideMemo, Read::Wide, SQL_C_WCHAR}
                                                                   : KindRule{ColumnKind::WideString, Read::Wide, SQL_C_WCHAR};
                case SQL_WCHAR: return {ColumnKind::FixedWideChar, Read::Wide, SQL_C_WCHAR};
                case SQL_WLONGVARCHAR: return {ColumnKind::WideMemo, Read::Wide, SQL_C_WCHAR};
                case SQL_INTEGER: return {autoUnique == SQL_TRUE ? ColumnKind::AutoInc : ColumnKind::Integer,
                                          Read::Integer, SQL_C_SBIGINT};
                // Every integer width is fetched as a 64-bit value, so a single Integer branch in
                // deliver serves them all.
                case SQL_SMALLINT: return {ColumnKind::SmallInt, Read::Integer, SQL_C_SBIGINT};
                case SQL_TINYINT: return {ColumnKind::Byte, Read::Integer, SQL_C_SBIGINT};
                case SQL_BIGINT: return {ColumnKind::LargeInt, Read::Integer, SQL_C_SBIGINT};
                case SQL_BIT: return {ColumnKind::Boolean, Read::Boolean, SQL_C_BIT};
                case SQL_FLOAT:
                case SQL_DOUBLE:
                case SQL_REAL:
                    return {ColumnKind::Float, Read::Double, SQL_C_DOUBLE};
                // Fetched as characters, for the reason given on Read::Decimal.
                case SQL_NUMERIC: return {ColumnKind::Float, Read::Decimal, SQL_C_CHAR};
                // money and smallmoney also report SQL_DECIMAL. isMoney tells them apart by type
                // name, and they are fetched as double and reported as Currency.
                case SQL_DECIMAL: return isMoney(number) ? KindRule{ColumnKind::Currency, Read::Double, SQL_C_DOUBLE}
                                                         : KindRule{ColumnKind::Float, Read::Decimal, SQL_C_CHAR};
                case SQL_TYPE_TIMESTAMP:
                case SQL_DATETIME: return {ColumnKind::DateTime, Read::Timestamp, SQL_C_TYPE_TIMESTAMP};
                case SQL_TYPE_DATE: return {ColumnKind::Date, Read::Date, SQL_C_TYPE_DATE};
                case SQL_TYPE_TIME:
                // Fetched as text, because ODBC's time struct has no fraction; normalizeTime then
                // cuts the text to milliseconds.
                case kSqlSsTime2: return {ColumnKind::Time, Read::Time, SQL_C_CHAR};
                case SQL_GUID: return {ColumnKind::Guid, Read::Guid, SQL_C_GUID};
                case SQL_LONGVARBINARY: return {ColumnKind::Blob, Read::Binary, SQL_C_BINARY};
                case SQL_BINARY: return {ColumnKind::Bytes, Read::Binary, SQL_C_BINARY};
                case SQL_VARBINARY: return huge ? KindRule{ColumnKind::Blob, Read::Binary, SQL_C_BINARY}
                                                : KindRule{ColumnKind::VarBytes, Read::Binary, SQL_C_BINARY};
                default: return {ColumnKind::Memo, Read::Char, SQL_C_CHAR};  // xml, sql_variant, ...: as text
            }
        }();
        info.kind = rule.kind;
        info.autoIncrement = rule.kind == ColumnKind::AutoInc;
        plan.read = rule.read;
        plan.cType = rule.cType;

        // Width is the declared size for bounded text kinds, 38 for GUIDs (formatGuid's length),
        // and 0 for every other kind.
        switch (rule.kind) {
            case ColumnKind::String:
            case ColumnKind::FixedChar:
            case ColumnKind::WideString:
            case ColumnKind::FixedWideChar: info.width = static_cast<std::int32_t>(size); break;
            case ColumnKind::Guid: info.width = 38; break;
            default: info.width = 0; break;
        }

        switch (rule.read) {
            case Read::Char:
                // Memo columns, including the default case's xml and similar types, and huge sizes
                // are read piecewise.
                plan.bound = !huge && rule.kind != ColumnKind::Memo;
                // Room for size characters in the worst case of the code page, plus a terminator.
                // For example, char(10) in a single-byte page gets 11 bytes. In deliver, an
                // indicator at or past cellBytes counts as too long.
                plan.cellBytes = static_cast<SQLLEN>(size) * maxBytesPerChar(AnsiCodePage()) + 1;
                break;
            case Read::Wide:
                plan.bound = rule.kind != ColumnKind::WideMemo;
                // size+1 UTF-16 units of two bytes each, the extra unit for the terminator;
                // nvarchar(50) gets 102 bytes.
                plan.cellBytes = (static_cast<SQLLEN>(size) + 1) * 2;
                break;
            case Read::Binary:
                plan.bound = rule.kind != ColumnKind::Blob;
                // Binary has no terminator, so deliver still accepts an indicator equal to
                // cellBytes. Taking the max with 1 keeps a zero-size column from having no buffer.
                plan.cellBytes = static_cast<SQLLEN>(std::max<SQLULEN>(size, 1));
                break;
            case Read::Integer: plan.bound = true; plan.cellBytes = sizeof(std::int64_t); break;
            case Read::Boolean: plan.bound = true; plan.cellBytes = sizeof(unsigned char); break;
            case Read::Double: plan.bound = true; plan.cellBytes = sizeof(double); break;
            // 38 digits, a sign, a point and the terminator.
            case Read::Decimal: plan.bound = true; plan.cellBytes = 48; break;
            case Read::Timestamp: plan.bound = true; plan.cellBytes = sizeof(SQL_TIMESTAMP_STRUCT); break;
            case Read::Date: plan.bound = true; plan.cellBytes = sizeof(SQL_DATE_STRUCT); break;
            // Leaves room for "hh:mm:ss.fffffff" and its terminator.
            case Read::Time: plan.bound = true; plan.cellBytes = 40; break;
            case Read::Guid: plan.bound = true; plan.cellBytes = sizeof(SQLGUID); break;
        }
    }

    // Asks for the type name. The returned length is in bytes, so it is halved and capped at 63
    // units before the case-insensitive comparison.
    bool isMoney(SQLUSMALLINT number) {
        SQLWCHAR typeName[64] = {};
        SQLSMALLINT bytes = 0;
        // The buffer length is passed in bytes, which is 128 here.
        check(SQLColAttributeW(stmt_, number, SQL_DESC_TYPE_NAME, typeName, sizeof typeName, &bytes, nullptr),
              SQL_HANDLE_STMT, stmt_, "SQLColAttribute");
        const std::size_t length = std::min<std::size_t>(std::max<SQLSMALLINT>(bytes, 0) / sizeof(SQLWCHAR), 63);
        const std::u16string_view name = wideView(typeName, length);
        return equalsAscii(name, "money") || equalsAscii(name, "smallmoney");
    }

    void setAttribute(SQLINTEGER attribute, SQLPOINTER value) {
        check(SQLSetStmtAttr(stmt_, attribute, value, 0), SQL_HANDLE_STMT, stmt_, "SQLSetStmtAttr");
    }

    // Chooses rows_ and binds each bound column to rows_ cells. A row's size counts each bound
    // cell plus its indicator, and rows_ is 16 MiB divided by that, clamped to 1..256. For
    // example, ten varchar(8000) columns under UTF-8 take 10*(24001+8) = 240090 bytes, giving 69
    // rows; small rows hit the 256 cap.
    void bind() {
        constexpr std::size_t kMaxRows = 256;
        constexpr std::size_t kMaxBlockBytes = 16u << 20;
        std::size_t rowBytes = 0;
        bool piecewise = false;
        for (const ColumnPlan& plan : plans_) {
            if (plan.bound) rowBytes += static_cast<std::size_t>(plan.cellBytes) + sizeof(SQLLEN);
            else piecewise = true;
        }
        rows_ = piecewise ? 1 : std::clamp<std::size_t>(kMaxBlockBytes / std::max<std::size_t>(rowBytes, 1), 1, kMaxRows);
        // status_ is sized here, before fetchAll points the driver at it.
        status_.assign(rows_, SQL_ROW_SUCCESS);
        for (std::size_t c = 0; c < plans_.size(); ++c) {
            ColumnPlan& plan = plans_[c];
            if (!plan.bound) continue;
            // Column-wise layout: the cell of row r starts at r*cellBytes.
            plan.buffer.assign(rows_ * static_cast<std::size_t>(plan.cellBytes), 0);
            plan.indicators.assign(rows_, 0);
            // The buffer length passed is one cell, which column-wise binding uses as the step
            // from one row's cell to the next.
            check(SQLBindCol(stmt_, static_cast<SQLUSMALLINT>(c + 1), plan.cType, plan.buffer.data(), plan.cellBytes,
                             plan.indicators.data()),
                  SQL_HANDLE_STMT, stmt_, "SQLBindCol");
        }
    }

    [[noreturn]] void tooLong(std::size_t column) const {
        throw EUniError(Say("'" + columns_[column].name + "' sütunundaki değer, bildirilen boyutundan uzun",
                            "Value of column '" + columns_[column].name + "' is longer than its declared size"));
    }

    // Hands the cell of the given block row to the sink. A NULL indicator becomes sink.Null, and
    // unbound columns are read piecewise from the current row.
    void deliver(std::size_t c, SQLULEN row, RowSink& sink) {
        ColumnPlan& plan = plans_[c];
        if (!plan.bound) {
            deliverPiecewise(c, sink);
            return;
        }
        const SQLLEN indicator = plan.indicators[row];
        if (indicator == SQL_NULL_DATA) {
            sink.Null(c);
            return;
        }
        const unsigned char* cell = plan.buffer.data() + row * static_cast<std::size_t>(plan.cellBytes);
        char text[64];
        switch (plan.read) {
            case Read::Char:
                // The indicator counts bytes without the terminator. A negative value, or one at
                // or past cellBytes, means the driver cut the value, so it is refused rather than
                // delivered short.
                if (indicator < 0 || indicator >= plan.cellBytes) tooLong(c);
                sink.Text(c, std::string_view(reinterpret_cast<const char*>(cell), static_cast<std::size_t>(indicator)));
                break;
            case Read::Wide:
                if (indicator < 0 || indicator >= plan.cellBytes) tooLong(c);
                // The indicator is in bytes, so it is halved to get UTF-16 units.
                sink.Wide(c, std::u16string_view(reinterpret_cast<const char16_t*>(cell),
                                                 static_cast<std::size_t>(indicator) / sizeof(char16_t)));
                break;
            case Read::Binary:
                if (indicator < 0 || indicator > plan.cellBytes) tooLong(c);
                sink.Text(c, std::string_view(reinterpret_cast<const char*>(cell), static_cast<std::size_t>(indicator)));
                break;
            case Read::Integer: {
                std::int64_t value;
                // memcpy reads from the byte buffer without assuming it is aligned for int64_t.
                std::memcpy(&value, cell, sizeof value);
                sink.Integer(c, value);
                break;
            }
            // SQL_C_BIT is one byte, and any nonzero value counts as true.
            case Read::Boolean: sink.Boolean(c, *cell != 0); break;
            case Read::Double: {
                double value;
                std::memcpy(&value, cell, sizeof value);
                sink.Double(c, value);
                break;
            }
            case Read::Decimal:
                if (indicator < 0 || indicator >= plan.cellBytes) tooLong(c);
                sink.Double(c, DoubleOf(std::string_view(reinterpret_cast<const char*>(cell), static_cast<std::size_t>(indicator))));
                break;
            case Read::Timestamp: {
                SQL_TIMESTAMP_STRUCT value;
                std::memcpy(&value, cell, sizeof value);
                // Every formatted date, timestamp or GUID fits the 64-byte text buffer.
                sink.Text(c, std::string_view(text, formatTimestamp(text, value)));
                break;
            }
            case Read::Date: {
                SQL_DATE_STRUCT value;
                std::memcpy(&value, cell, sizeof value);
                sink.Text(c, std::string_view(text, formatDate(text, value)));
                break;
            }
            case Read::Time:
                if (indicator < 0 || indicator >= plan.cellBytes) tooLong(c);
                // normalizeTime may write into text. The view is used by the sink call before text
                // goes out of scope.
                sink.Text(c, normalizeTime(std::string_view(reinterpret_cast<const char*>(cell),
                                                            static_cast<std::size_t>(indicator)), text));
                break;
            case Read::Guid: {
                SQLGUID value;
                std::memcpy(&value, cell, sizeof value);
                sink.Text(c, std::string_view(text, formatGuid(text, value)));
                break;
            }
        }
    }

    // Wide columns read as UTF-16, Binary as raw bytes in the char buffers, and every other read
    // as char text. The scratch and value members are reused across columns and rows.
    void deliverPiecewise(std::size_t c, RowSink& sink) {
        const auto number = static_cast<SQLUSMALLINT>(c + 1);
        switch (plans_[c].read) {
            case Read::Wide:
                if (readWhole(number, SQL_C_WCHAR, wideScratch_, wideValue_)) sink.Wide(c, wideValue_);
                else sink.Null(c);
                break;
            case Read::Binary:
                if (readWhole(number, SQL_C_BINARY, charScratch_, charValue_)) sink.Text(c, charValue_);
                else sink.Null(c);
                break;
            default:
                if (readWhole(number, SQL_C_CHAR, charScratch_, charValue_)) sink.Text(c, charValue_);
                else sink.Null(c);
                break;
        }
    }

    // A long value in pieces, whole; false for NULL. The length of a truncated text piece is not
    // reported (a multi-byte character may stop short of the buffer's end), so the scratch buffer
    // is kept filled with a value no terminator has, and the last terminator marks the piece's end.
    template <typename Unit>
    bool readWhole(SQLUSMALLINT number, SQLSMALLINT cType, std::vector<Unit>& scratch, std::basic_string<Unit>& out) {
        // All bits set, 0xFF for char and 0xFFFF for char16_t, is a value the driver's zero
        // terminator never has.
        constexpr Unit kFill = static_cast<Unit>(~Unit{0});
        // Binary pieces carry no terminator, so the whole buffer is payload.
        const std::size_t terminator = cType == SQL_C_BINARY ? 0 : 1;
        out.clear();
        // The first use sets up 8192 units plus the terminator, all filled. Later calls keep the
        // buffer at its grown size.
        if (scratch.empty()) scratch.assign(kInitialPiece + terminator, kFill);
        for (;;) {
            const std::size_t capacity = scratch.size() - terminator;
            SQLLEN indicator = 0;
            // The buffer length is passed in bytes.
            const SQLRETURN rc = SQLGetData(stmt_, number, cType, scratch.data(),
                                            static_cast<SQLLEN>(scratch.size() * sizeof(Unit)), &indicator);
            // SQL_NO_DATA means the previous piece was the last one, so out holds the whole value.
            if (rc == SQL_NO_DATA) return true;
            check(rc, SQL_HANDLE_STMT, stmt_, "SQLGetData");
            if (indicator == SQL_NULL_DATA) return false;
            // A piece is cut when the total is unknown, or when the remaining bytes exceed the
            // capacity without the terminator. For example, 20000 bytes of text in an 8193-byte
            // buffer gives an indicator of 20000 > 8192, so the piece is cut.
            const bool truncated = indicator == SQL_NO_TOTAL ||
                                   static_cast<std::size_t>(indicator) > capacity * sizeof(Unit);
            if (!truncated) {
                const std::size_t units = static_cast<std::size_t>(indicator) / sizeof(Unit);
                out.append(scratch.data(), units);
                // Refills only the part the driver wrote, so the rest of the buffer keeps its fill
                // for later searches.
                std::fill_n(scratch.begin(), std::min(scratch.size(), units + terminator), kFill);
                return true;
            }
            // For text, searches back for the last zero unit. Units the driver did not write still
            // hold kFill, so that zero is its terminator. When there is none, the whole capacity
            // is taken.
            std::size_t units = capacity;
            if (terminator) {
                units = scratch.size();
                while (units > 0 && scratch[units - 1] != Unit{0}) --units;
                units = units > 0 ? units - 1 : capacity;
            }
            out.append(scratch.data(), units);
            // With an unknown total, the next buffer doubles the capacity. Otherwise it holds what
            // is left: an indicator of 20000 with 8192 taken gives 11808 units, plus the
            // terminator.
            const std::size_t remaining =
                indicator == SQL_NO_TOTAL ? capacity * 2 : static_cast<std::size_t>(indicator) / sizeof(Unit) - units;
            // The buffer never shrinks, and it is fully refilled so that the next terminator
            // search sees only new data.
            scratch.assign(std::max(capacity, remaining) + terminator, kFill);
        }
    }

    static constexpr std::size_t kInitialPiece = 8192;

    // Not owned. In select the reader is declared after the StmtHandle, so it is destroyed and
    // unbinds before the statement is freed.
    SQLHSTMT stmt_;
    std::vector<ColumnInfo> columns_;
    std::vector<ColumnPlan> plans_;
    std::size_t rows_ = 1;
    // One entry per row of the block, written by the driver on each fetch.
    std::vector<SQLUSMALLINT> status_;
    // The driver writes the number of rows in the last block here.
    SQLULEN fetched_ = 0;
    std::vector<char> charScratch_;
    std::vector<char16_t> wideScratch_;
    std::string charValue_;
    std::u16string wideValue_;
};

// ---------------------------------------------------------------------------------------------

class SqlServerClient final : public Client {
public:
    explicit SqlServerClient(ClientOptions options) : options_(std::move(options)) {}
    ~SqlServerClient() override { Logout(); }

    // Logout runs first, so a new Login drops the old connection. The new handles move into the
    // members only after the connect succeeds, so a failed Login leaves the client logged out.
    void Login(const LoginParams& params) override {
        Logout();
        SQLHANDLE raw = SQL_NULL_HANDLE;
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &raw))) {
            throw EUniError(Say("ODBC ortamı oluşturulamıyor", "Cannot allocate an ODBC environment"));
        }
        EnvHandle env(raw);
        check(SQLSetEnvAttr(env.get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0),
              SQL_HANDLE_ENV, env.get(), "SQLSetEnvAttr");
        raw = SQL_NULL_HANDLE;
        check(SQLAllocHandle(SQL_HANDLE_DBC, env.get(), &raw), SQL_HANDLE_ENV, env.get(), "SQLAllocHandle");
        DbcHandle dbc(raw);
        // At least one second, since an ODBC login timeout of 0 means waiting without limit.
        const auto timeout = static_cast<SQLULEN>(std::max(options_.loginTimeoutSeconds, 1));
        check(SQLSetConnectAttr(dbc.get(), SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(timeout), 0),
              SQL_HANDLE_DBC, dbc.get(), "SQLSetConnectAttr");

        // Only a driver whose name does not tell its family sends the driver manager looking.
        const std::optional<OdbcDriverFamily> named = OdbcDriverFamilyOf(options_.odbcDriver);
        const OdbcDriverFamily family = named ? *named : ResolveOdbcDriverFamily(options_.odbcDriver, InstalledOdbcDrivers());
        // This buffer holds the password and is zeroed after the connect call.
        std::u16string connection = FromUtf8(OdbcConnectionString(family, options_, params));
        std::optional<VerifyingFreeTdsConfig> verifying;
        if (family == OdbcDriverFamily::FreeTds && options_.sqlEncryption == SqlEncryption::Verify) {
            // FreeTDS finds the login's own freetds.conf through FREETDSCONF only; a driver that
            // cannot see it would encrypt without checking anything.
            if (!platform::DriversSeeEnvironmentChanges()) {
                throw EUniError(Say("[sqlserver] encryption = verify bu bilgisayarda FreeTDS ile kullanılamıyor: FreeTDS'e "
                                        "sertifika yetkilileri verilemiyor, sertifika denetlenmeden bağlanırdı. ODBC "
                                        "Driver 18 for SQL Server'ı kullanın ya da encryption = require yazın.",
                                    "[sqlserver] encryption = verify cannot be used with FreeTDS on this computer: "
                                        "FreeTDS cannot be given the certificate authorities here, and would connect "
                                        "without checking the certificate. Use ODBC Driver 18 for SQL Server, or "
                                        "encryption = require."));
            }
            // For example, "db01\SALES" gives host "db01" and instance "SALES". A server without a
            // backslash gives an empty instance.
            const SqlServerAddress address = SqlServerAddressOf(params.server, params.port);
            const std::size_t slash = address.server.find('\\');
            verifying.emplace(address.Host(), slash == std::string::npos ? std::string() : address.server.substr(slash + 1),
                              caFile());
        }
        // The set of connected streams before connecting. Comparing it with the set after the
        // login identifies the socket the login opened.
        const std::vector<platform::HeldSocket> before = LinkSocket::ConnectedStreams();
        SQLRETURN rc;
        {
            // The scope covers only the connect call. Without a verifying config it is given an
            // empty path.
            const FreeTdsConfigScope scope(verifying ? verifying->path() : std::string());
            rc = SQLDriverConnectW(dbc.get(), nullptr, sqlText(connection), static_cast<SQLSMALLINT>(connection.size()),
                                   nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
        }
        // Released as soon as the connect call returns, whether it succeeded or not.
        verifying.reset();
        // The password should not outlive the call in this process's memory.
        std::fill(connection.begin(), connection.end(), u'\0');
        // Runs first, so a missing driver is reported as such rather than in encryption wording.
        if (!SQL_SUCCEEDED(rc)) refuseMissingDriver(dbc.get());
        // Under require or verify, a failed connect goes through encryptionRefused, which rewords
        // only FreeTDS's 20002 and rethrows every other error unchanged.
        if (!SQL_SUCCEEDED(rc) && options_.sqlEncryption != SqlEncryption::Request) {
            try {
                raise(SQL_HANDLE_DBC, dbc.get(), "SQLDriverConnect");
            } catch (const EUniError& e) {
                throw encryptionRefused(e, params);
            }
        }
        // Only a success, or a failure under request, gets here; check raises for the failure.
        check(rc, SQL_HANDLE_DBC, dbc.get(), "SQLDriverConnect");
        env_ = std::move(env);
        dbc_ = std::move(dbc);
        // For example "db01,1433", used in lost-link messages.
        where_ = SqlServerAddressOf(params.server, params.port).Text();
        // The driver does not tell its socket: it is the one that the login opened.
        std::vector<platform::HeldSocket> opened;
        // Streams present now but not before the connect are kept as the login's socket.
        for (const platform::HeldSocket& stream : LinkSocket::ConnectedStreams()) {
            if (std::find(before.begin(), before.end(), stream) == before.end()) opened.push_back(stream);
        }
        socket_.Remember(opened);
    }

    // The socket is forgotten first. Then the connection is disconnected and freed before the
    // environment it belongs to. This can run repeatedly, including from the destructor.
    void Logout() noexcept override {
        socket_.Forget();
        dbc_.reset();
        env_.reset();
    }

    // Acts on the remembered socket only and touches no ODBC handle.
    void Interrupt() noexcept override { socket_.ShutDown(); }

    // Does nothing when not connected and refuses an empty name; otherwise it sets the current
    // catalog. The length is passed in bytes.
    void ChangeDatabase(const std::string& database) override {
        if (!dbc_) return;  // the next login names it
        if (database.empty()) throw EUniError("Changing database name to default value is not allowed");
        std::u16string name = FromUtf8(database);
        check(SQLSetConnectAttrW(dbc_.get(), SQL_ATTR_CURRENT_CATALOG, sqlText(name),
                                 static_cast<SQLINTEGER>(name.size() * sizeof(char16_t))),
              SQL_HANDLE_DBC, dbc_.get(), "SQLSetConnectAttr");
    }

    void Execute(std::string_view sql) override {
        noticingLostLink([&] { executeAll(sql); });
    }

    void Select(std::string_view sql, std::span<const Value> params, RowSink& sink) override {
        noticingLostLink([&] { select(sql, params, sink); });
    }

private:
    // The driver reports a server that went away mid-answer as a plain "Unknown error"; whether
    // the link is gone is asked of the connection itself, and the operator is told so.
    template <typename Work>
    void noticingLostLink(Work&& work) {
        // Rethrows with lostLinkMessage's wording, the same code and kind LinkLost when the error
        // is already classed LinkLost or when the connection reports itself dead. Every other
        // error is rethrown unchanged.
        try {
            work();
        } catch (const EUniError& e) {
            SQLUINTEGER dead = SQL_CD_FALSE;
            // The dead-connection flag is asked only while a connection is open, and a failed
            // query of it counts as alive.
            const bool lost = e.Kind() == Fault::LinkLost ||
                              (dbc_ && SQL_SUCCEEDED(SQLGetConnectAttr(dbc_.get(), SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) &&
                               dead == SQL_CD_TRUE);
            if (lost) throw EUniError(lostLinkMessage(e.Message()), e.ErrorCode(), Fault::LinkLost);
            throw;
        }
    }

    // A driver text containing "Timeout expired" gets the stall sentence, naming stall_timeout, at
    // least 1. Any other text gets the general lost-link sentence. The driver's lines follow, one
    // per line.
    std::string lostLinkMessage(const std::string& driverText) const {
        std::string sentence;
        if (driverText.find("Timeout expired") != std::string::npos) {
            const std::string stall = std::to_string(std::max(options_.stallTimeoutSeconds, 1));
            sentence = Say(where_ + " adresindeki SQL Server ile bağlantı koptu: sunucudan [connections] stall_timeout = " +
                               stall + " sınırı içinde veri gelmedi.",
                           "The link to the SQL Server at " + where_ +
                               " was lost: no data came from the server within [connections] stall_timeout = " + stall + ".");
        } else {
            sentence = Say(where_ + " adresindeki SQL Server ile bağlantı, sunucu yanıt verirken koptu.",
                           "The link to the SQL Server at " + where_ + " was lost while the server was answering.");
        }
        // What the driver says of a cut link ("Unknown error.") tells nothing more.
        std::string details;
        std::size_t begin = 0;
        // Splits on newlines and keeps non-empty lines without "Unknown error". begin reaches
        // size+1 after the last line, which ends the loop.
        while (begin <= driverText.size()) {
            std::size_t end = driverText.find('\n', begin);
            if (end == std::string::npos) end = driverText.size();
            const std::string line = driverText.substr(begin, end - begin);
            if (!line.empty() && line.find("Unknown error") == std::string::npos) details += "\n" + line;
            begin = end + 1;
        }
        return sentence + details;
    }

    // Walks every result of the batch until SQL_NO_DATA, so an error in any later statement
    // raises. The statement is freed on return.
    void executeAll(std::string_view sql) {
        StmtHandle stmt = execute(sql);
        // A batch's later statements report their errors only when their results are reached.
        for (;;) {
            const SQLRETURN rc = SQLMoreResults(stmt.get());
            if (rc == SQL_NO_DATA) break;
            check(rc, SQL_HANDLE_STMT, stmt.get(), "SQLMoreResults");
        }
    }

    // Skips results without columns, such as an INSERT's row count ahead of a SELECT. A batch with
    // no column-bearing result returns without calling Columns. Only the first result that has
    // columns is read, and closing the cursor discards any results still pending.
    void select(std::string_view sql, std::span<const Value> params, RowSink& sink) {
        if (!params.empty()) throw EUniError("Query parameters are not supported by the SQL Server client");
        StmtHandle stmt = execute(sql);
        SQLSMALLINT columnCount = 0;
        for (;;) {
            check(SQLNumResultCols(stmt.get(), &columnCount), SQL_HANDLE_STMT, stmt.get(), "SQLNumResultCols");
            if (columnCount > 0) break;
            const SQLRETURN rc = SQLMoreResults(stmt.get());
            if (rc == SQL_NO_DATA) return;
            check(rc, SQL_HANDLE_STMT, stmt.get(), "SQLMoreResults");
        }
        // Declared after stmt, so it unbinds before the statement is freed, even when the sink
        // throws.
        ResultReader reader(stmt.get(), columnCount);
        sink.Columns(reader.columns());
        reader.fetchAll(sink);
        SQLCloseCursor(stmt.get());
    }

public:
    InsertResult Insert(std::string_view, std::span<const std::string>, std::span<const Value>) override {
        throw EUniError("Inserting rows is not supported by the SQL Server client");
    }

    void InsertBatch(std::string_view, std::span<const std::string>, std::span<const std::vector<Value>>,
                     std::span<const std::vector<std::uint8_t>>) override {
        throw EUniError("Inserting rows is not supported by the SQL Server client");
    }

    std::size_t MaxStatementBytes() override { return 0; }

    std::vector<std::string> Privileges(std::string_view) override {
        throw EUniError("Reading privileges is not supported by the SQL Server client");
    }

    TableKeys Keys(std::string_view) override {
        throw EUniError("Reading table keys is not supported by the SQL Server client");
    }

    // Brackets the name and doubles each "]": "a]b" becomes "[a]]b]".
    std::string QuoteName(std::string_view name) const override {
        std::string quoted = "[";
        for (char c : name) {
            quoted += c;
            if (c == ']') quoted += ']';
        }
        quoted += ']';
        return quoted;
    }

private:
    std::string caFile() const { return CaFileOr(options_.sqlTlsCa); }

    // Windows' driver manager answers a driver it does not have with IM002 (no such name) or IM003
    // (the library cannot be loaded), unixODBC with a warning that it cannot open the library; the
    // operator is told which drivers there are, with the driver manager's own words after.
    void refuseMissingDriver(SQLHDBC dbc) const {
        // Throws only when a record names a missing or unloadable driver. The message lists the
        // installed drivers and then the text of each record. Otherwise it returns, and Login goes
        // on to its other checks.
        const std::vector<DiagRecord> records = diagnostics(SQL_HANDLE_DBC, dbc);
        const bool missing = std::any_of(records.begin(), records.end(), [](const DiagRecord& r) {
            return r.state == "IM002" || r.state == "IM003" ||
                   (r.state == "01000" && r.text.find("[Driver Manager]Can't open lib") != std::string::npos);
        });
        if (!missing) return;
        std::string details;
        for (const DiagRecord& record : records) details += "\n" + record.text;
        throw EUniError(WithFullStop(OdbcDriverMissingMessage(options_.odbcDriver, InstalledOdbcDrivers())) + details);
    }

    // FreeTDS reports a login that "Encryption=require" stopped as 20002, "Adaptive Server
    // connection failed", with nothing about encryption; the operator is told what the setting did.
    EUniError encryptionRefused(const EUniError& e, const LoginParams& params) const {
        // Only FreeTDS's 20002 is reworded; every other error is returned as it is.
        if (e.ErrorCode() != kConnectionFailed) return e;
        const SqlServerAddress address = SqlServerAddressOf(params.server, params.port);
        const std::string where = address.Text();
        // Verify failures get a certificate diagnosis; require failures get the sentence below,
        // followed by the driver's message.
        if (options_.sqlEncryption == SqlEncryption::Verify) return certificateRefused(e, address, where);
        return EUniError(Say(where + " adresindeki SQL Server ile bağlantı şifrelenemedi, ama ayarlardaki [sqlserver] "
                                 "encryption = require bunu istiyor: sunucu şifreleme sunmuyor ya da şifreli el sıkışma "
                                 "başarısız oldu. Parola gönderilmedi.",
                             "The link to the SQL Server at " + where + " could not be encrypted, but [sqlserver] "
                                 "encryption = require in the settings asks for it: the server offers no encryption, or "
                                 "the encrypted handshake failed. The password was not sent.") +
                             "\n" + e.Message(),
                         e.ErrorCode(), e.Kind());
    }

    // Under verify FreeTDS refuses a certificate with the same bare 20002; a handshake of our own,
    // without any login, finds out which check failed.
    EUniError certificateRefused(const EUniError& e, const SqlServerAddress& address, const std::string& where) const {
        const std::string host = address.Host();
        // The probe needs a port. A named instance without one gets Unknown, with a detail that
        // says so.
        const TlsProbeResult probe = address.port != 0
                                         ? ProbeSqlServerTls(host, address.port, caFile(), options_.loginTimeoutSeconds)
                                         : TlsProbeResult{TlsVerdict::Unknown, "a named instance without a port"};
        const std::string caTr = options_.sqlTlsCa.empty() ? std::string("sistemin güvendiği sertifikalar")
                                                           : "[sqlserver] tls_ca = " + options_.sqlTlsCa;
        const std::string caEn = options_.sqlTlsCa.empty() ? std::string("the system's trusted certificates")
                                                           : "[sqlserver] tls_ca = " + options_.sqlTlsCa;
        std::string sentence;
        switch (probe.verdict) {
            case TlsVerdict::NotOffered:
                sentence = Say(where + " adresindeki SQL Server şifreleme sunmuyor, ama ayarlardaki [sqlserver] encryption = "
                                   "verify bunu istiyor",
                               "The SQL Server at " + where + " offers no encryption, but [sqlserver] encryption = verify "
                                   "in the settings asks for it");
                break;
            case TlsVerdict::Chain:
                sentence = Say(where + " adresindeki SQL Server'ın sertifikası güvenilen bir sertifika yetkilisine (" + caTr +
                                   ") bağlanmıyor: zincir denetimi geçmedi",
                               "The certificate of the SQL Server at " + where +
                                   " does not chain to a trusted certificate authority (" + caEn + "): the chain check failed");
                break;
            case TlsVerdict::Name:
                sentence = Say(where + " adresindeki SQL Server'ın sertifikası '" + host + "' adına verilmemiş: ad denetimi geçmedi",
                               "The certificate of the SQL Server at " + where + " is not issued for the name '" + host +
                                   "': the name check failed");
                break;
            case TlsVerdict::Expired:
                sentence = Say(where + " adresindeki SQL Server'ın sertifikasının süresi dolmuş: tarih denetimi geçmedi",
                               "The certificate of the SQL Server at " + where + " has expired: the date check failed");
                break;
            case TlsVerdict::NotYetValid:
                sentence = Say(where + " adresindeki SQL Server'ın sertifikası henüz geçerli değil: tarih denetimi geçmedi",
                               "The certificate of the SQL Server at " + where + " is not valid yet: the date check failed");
                break;
            case TlsVerdict::Passed:
            case TlsVerdict::Unknown:
                sentence = Say(where + " adresindeki SQL Server ile şifreli el sıkışma başarısız oldu ya da sertifikası "
                                   "doğrulanamadı",
                               "The encrypted handshake with the SQL Server at " + where +
                                   " failed, or its certificate could not be verified");
                break;
        }
        // The probe's detail is added for every verdict except Passed and NotOffered.
        if (probe.verdict != TlsVerdict::Passed && probe.verdict != TlsVerdict::NotOffered) {
            sentence += " (" + probe.detail + ")";
        }
        // Keeps the original code and kind, so callers classify the error as they would the
        // driver's.
        return EUniError(sentence + Say(". Parola gönderilmedi.", ". The password was not sent.") + "\n" + e.Message(),
                         e.ErrorCode(), e.Kind());
    }

    // Allocates a statement on the open connection, sets its query timeout, and runs the text.
    // SQL_NO_DATA from SQLExecDirectW, for example a statement that touched no rows, is not an
    // error, though check would raise on it.
    StmtHandle execute(std::string_view sql) {
        if (!dbc_) throw EUniError("The SQL Server connection is not open");
        SQLHANDLE raw = SQL_NULL_HANDLE;
        check(SQLAllocHandle(SQL_HANDLE_STMT, dbc_.get(), &raw), SQL_HANDLE_DBC, dbc_.get(), "SQLAllocHandle");
        StmtHandle stmt(raw);
        // The driver waits this long for data, then asks the server to cancel, and gives the link
        // up when that goes unanswered for as long again: a dead link ends within the stall bound.
        const auto bound = static_cast<SQLULEN>((std::max(options_.stallTimeoutSeconds, 1) + 1) / 2);
        // The query timeout is half the stall bound, rounded up: stall 30 gives 15 seconds, stall
        // 5 gives 3, and stall 0 or 1 gives 1.
        check(SQLSetStmtAttr(stmt.get(), SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(bound), 0),
              SQL_HANDLE_STMT, stmt.get(), "SQLSetStmtAttr");
        std::u16string text = FromUtf8(sql);
        const SQLRETURN rc = SQLExecDirectW(stmt.get(), sqlText(text), static_cast<SQLINTEGER>(text.size()));
        if (rc != SQL_NO_DATA) check(rc, SQL_HANDLE_STMT, stmt.get(), "SQLExecDirect");
        return stmt;
    }

    ClientOptions options_;
    EnvHandle env_;
    DbcHandle dbc_;  // declared after env_: freed before it
    // Holds the socket found at login, which Interrupt shuts down.
    LinkSocket socket_;
    std::string where_;  // host,port of the open link, for messages
};

}  // namespace

// Takes the family from the driver name alone and falls back to FreeTDS, without asking the driver
// manager as Login does. For a name that shows no family, the string can differ from the one Login
// uses.
std::string SqlServerConnectionString(const ClientOptions& options, const LoginParams& params) {
    return OdbcConnectionString(OdbcDriverFamilyOf(options.odbcDriver).value_or(OdbcDriverFamily::FreeTds), options, params);
}

// The client keeps its own copy of the options.
std::unique_ptr<Client> MakeSqlServerClient(const ClientOptions& options) {
    return std::make_unique<SqlServerClient>(options);
}

}  // namespace korvalo
