#include "db/mysql/MySqlClient.h"
#include "base/NumberText.h"

#include "base/AnsiString.h"
#include "base/Language.h"
#include "db/EUniError.h"
#include "db/LinkSocket.h"

#include "db/mysql/MariaDb.h"
#include "db/mysql/SessionKill.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvalo {

namespace {

struct MysqlCloser {
    void operator()(MYSQL* m) const { mysql_close(m); }
};
struct StmtCloser {
    void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
struct ResultFreer {
    void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using MysqlHandle = std::unique_ptr<MYSQL, MysqlCloser>;
using StmtHandle = std::unique_ptr<MYSQL_STMT, StmtCloser>;
using ResultHandle = std::unique_ptr<MYSQL_RES, ResultFreer>;

constexpr unsigned kBinaryCharset = 63;

// The MySQL name of a Windows code page; empty for a page MySQL has no name for.
std::string mysqlCharsetFor(int codePage) {
    switch (codePage) {
        case 1250: return "latin2";
        case 1251: return "cp1251";
        case 1252: return "latin1";
        case 1253: return "greek";
        case 1254: return "latin5";
        case 1255: return "hebrew";
        case 1256: return "cp1256";
        case 1257: return "cp1257";
        case kUtf8CodePage: return "utf8mb4";  // "utf8" is MySQL's 3-byte form, without emoji
        default: return {};
    }
}

// The server's and the client's error numbers, sorted by what they mean for the work in hand.
Fault faultOf(unsigned code) {
    switch (code) {
        case 1048:  // column cannot be null
        case 1062:  // duplicate entry
        case 1216:  // no parent row (old number)
        case 1217:  // a child row refers to it (old number)
        case 1264:  // out of range
        case 1265:  // data truncated
        case 1292:  // incorrect value
        case 1364:  // no default value
        case 1366:  // incorrect string or number
        case 1367:  // illegal value
        case 1406:  // data too long
        case 1411:  // incorrect value for a function
        case 1451:  // a child row refers to it
        case 1452:  // no parent row
        case 1586:  // duplicate entry for a named key
        case 1644:  // a trigger's SIGNAL refused the row
        case 1690:  // value out of range
        case 3819:  // check constraint (MySQL)
        case 4025:  // check constraint (MariaDB)
            return Fault::Row;
        case 1053:  // server shutdown in progress
        case 1927:  // connection killed
        case 2006:  // server has gone away
        case 2013:  // lost connection during a query
        case 2055:  // lost connection, with a system error
        case 4031:  // disconnected for inactivity
            return Fault::LinkLost;
        case 1205:  // lock wait timeout
            return Fault::LockTimeout;
        default:
            return Fault::Other;
    }
}

// The operating system's "no space left on device" inside a server's text, as MariaDB words it:
// "(Errcode: 28 ...", "(errno: 28 ...", "Got error 28 ...".
bool mentionsNoSpace(std::string_view text) {
    const std::string lower = AsciiLowered(text);
    for (const std::string_view prefix : {"errcode: 28", "errno: 28", "error 28"}) {
        for (std::size_t at = lower.find(prefix); at != std::string::npos; at = lower.find(prefix, at + 1)) {
            const std::size_t end = at + prefix.size();
            if (end == lower.size() || !IsAsciiDigit(lower[end])) return true;
        }
    }
    return false;
}

}  // namespace

// A full disk or table says so first: the server's own words for it ("Can't change size of file
// (Errcode: ...)") do not.
EUniError MySqlServerError(unsigned code, std::string text) {
    if (code == 1114) {
        text = Say("Tablo dolu: MySQL sunucusunun diski dolu ya da tablo izin verilen en büyük boyuta ulaştı. "
                   "Sunucunun iletisi: ",
                   "The table is full: the MySQL server's disk is full, or the table has reached its largest "
                   "allowed size. The server says: ") +
               text;
    } else if (code == 1021 || mentionsNoSpace(text)) {
        text = Say("MySQL sunucusunun diski dolu. Sunucunun iletisi: ", "The MySQL server's disk is full. The server says: ") +
               text;
    }
    return EUniError(std::move(text), static_cast<int>(code), faultOf(code));
}

namespace {

// ---------------------------------------------------------------------------------------------
// TLS

// Connector/C 3.3 treats MYSQL_OPT_SSL_ENFORCE as a wish: against a server that offers no TLS it
// logs in in plain text, and so it does with a CA set. Only MYSQL_OPT_SSL_VERIFY_SERVER_CERT makes
// it refuse such a server, and that option also checks the host name, which verify-ca must not.
// So the login starts with an authentication plugin of ours: the library runs it after reading the
// server's greeting and before it sends a byte. It refuses a greeting without TLS; otherwise its
// first read makes the library start TLS and send the handshake answer, naming this plugin with no
// password data, and the server answers by switching to the account's own plugin
// (mysql_native_password, ...), which then proves the password inside TLS.
constexpr const char* kTlsGateName = "korvalo_tls_gate";
constexpr const char* kNoTlsText = "TLS/SSL error: SSL is required, but the server does not support it";

int tlsGate(MYSQL_PLUGIN_VIO* vio, MYSQL* mysql) {
    if ((mysql->server_capabilities & CLIENT_SSL) == 0) {
        // The plugin interface's own way to report: the error fields of the handle, then CR_ERROR.
        mysql->net.last_errno = CR_SSL_CONNECTION_ERROR;
        std::snprintf(mysql->net.sqlstate, sizeof mysql->net.sqlstate, "%s", "HY000");
        std::snprintf(mysql->net.last_error, sizeof mysql->net.last_error, "%s", kNoTlsText);
        return CR_ERROR;
    }
    unsigned char* packet = nullptr;
    // -1 is the server's switch to the account's plugin (or its refusal, already recorded).
    return vio->read_packet(vio, &packet) < 0 ? CR_ERROR : CR_OK_HANDSHAKE_COMPLETE;
}

// The layout of Connector/C's st_mysql_client_plugin_AUTHENTICATION. Its header
// (mysql/client_plugin.h) cannot be included: Debian's libmariadb-dev lacks ma_compress.h, which
// it includes.
struct AuthenticationPlugin {
    int type;
    unsigned int interfaceVersion;
    const char* name;
    const char* author;
    const char* description;
    unsigned int version[3];
    const char* license;
    void* mysqlApi;
    int (*init)(char*, std::size_t, int, std::va_list);
    int (*deinit)();
    int (*options)(const char*, const void*);
    int (*authenticateUser)(MYSQL_PLUGIN_VIO*, MYSQL*);
};

constexpr int kAuthenticationPluginType = 2;              // MYSQL_CLIENT_AUTHENTICATION_PLUGIN
constexpr unsigned kAuthenticationInterfaceVersion = 0x0100;

AuthenticationPlugin tlsGatePlugin = {
    kAuthenticationPluginType, kAuthenticationInterfaceVersion, kTlsGateName, "Korvalo",
    "Refuses a server that offers no TLS before anything is sent", {1, 0, 0}, "proprietary",
    nullptr, nullptr, nullptr, nullptr, tlsGate,
};

// Plugins are registered once per process.
void registerTlsGate(MYSQL* handle) {
    static std::once_flag once;
    static std::string failure;
    std::call_once(once, [handle] {
        if (!mysql_client_register_plugin(handle, reinterpret_cast<st_mysql_client_plugin*>(&tlsGatePlugin))) {
            failure = mysql_error(handle);
        }
    });
    if (!failure.empty()) {
        throw EUniError(Say("MySQL girişinin TLS denetimi kurulamıyor: " + failure,
                            "Cannot set up the TLS check of the MySQL login: " + failure));
    }
}

// What a TLS failure of Connector/C 3.3 (error 2026, "TLS/SSL error: <text>") says went wrong.
// Certificate checks report OpenSSL's X509_verify_cert_error_string; the name check reports its
// own sentence.
enum class TlsFailure { NotOffered, Chain, Name, Expired, NotYetValid, Other };

TlsFailure classifyTlsFailure(std::string_view text) {
    auto has = [text](std::string_view part) { return text.find(part) != std::string_view::npos; };
    if (has("server does not support it")) return TlsFailure::NotOffered;
    if (has("certificate has expired")) return TlsFailure::Expired;
    if (has("certificate is not yet valid")) return TlsFailure::NotYetValid;
    if (has("Validation of SSL server certificate failed")) return TlsFailure::Name;
    if (has("self-signed certificate") || has("self signed certificate") || has("issuer certificate") ||
        has("unable to verify the first certificate") || has("certificate signature failure") ||
        has("invalid CA certificate") || has("certificate chain too long")) {
        return TlsFailure::Chain;
    }
    return TlsFailure::Other;
}

bool isPlainName(const std::string& name) {
    if (name.empty()) return false;
    for (const char c : name) {
        if (!(IsAsciiAlnum(c) || c == '_')) return false;
    }
    return true;
}

bool isIntegerType(enum_field_types t) {
    return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_INT24 || t == MYSQL_TYPE_LONG ||
           t == MYSQL_TYPE_LONGLONG || t == MYSQL_TYPE_YEAR;
}

bool isBlobType(enum_field_types t) {
    return t == MYSQL_TYPE_TINY_BLOB || t == MYSQL_TYPE_BLOB || t == MYSQL_TYPE_MEDIUM_BLOB ||
           t == MYSQL_TYPE_LONG_BLOB || t == MYSQL_TYPE_JSON || t == MYSQL_TYPE_GEOMETRY;
}

ColumnKind kindOf(const MYSQL_FIELD& f) {
    const bool isUnsigned = (f.flags & UNSIGNED_FLAG) != 0;
    const bool binary = f.charsetnr == kBinaryCharset;
    switch (f.type) {
        case MYSQL_TYPE_TINY:
            if (f.length == 1) return ColumnKind::Boolean;
            return isUnsigned ? ColumnKind::Byte : ColumnKind::ShortInt;
        case MYSQL_TYPE_SHORT: return isUnsigned ? ColumnKind::Word : ColumnKind::SmallInt;
        case MYSQL_TYPE_INT24: return ColumnKind::Integer;
        case MYSQL_TYPE_LONG:
            if (isUnsigned) return ColumnKind::LongWord;
            return (f.flags & AUTO_INCREMENT_FLAG) ? ColumnKind::AutoInc : ColumnKind::Integer;
        case MYSQL_TYPE_YEAR: return ColumnKind::SmallInt;
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_BIT: return ColumnKind::LargeInt;
        case MYSQL_TYPE_FLOAT:
        case MYSQL_TYPE_DOUBLE:
        case MYSQL_TYPE_DECIMAL:
        case MYSQL_TYPE_NEWDECIMAL: return ColumnKind::Float;
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_DATETIME2:
        case MYSQL_TYPE_TIMESTAMP:
        case MYSQL_TYPE_TIMESTAMP2: return ColumnKind::DateTime;
        case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_NEWDATE: return ColumnKind::Date;
        case MYSQL_TYPE_TIME:
        case MYSQL_TYPE_TIME2: return ColumnKind::Time;
        case MYSQL_TYPE_ENUM:
        case MYSQL_TYPE_SET: return ColumnKind::String;
        case MYSQL_TYPE_STRING:
            if (f.flags & (ENUM_FLAG | SET_FLAG)) return ColumnKind::String;
            return binary ? ColumnKind::Bytes : ColumnKind::FixedChar;
        case MYSQL_TYPE_VARCHAR:
        case MYSQL_TYPE_VAR_STRING: return binary ? ColumnKind::VarBytes : ColumnKind::String;
        default:
            if (isBlobType(f.type)) return binary ? ColumnKind::Blob : ColumnKind::Memo;
            return ColumnKind::String;
    }
}

// Where one result column lands while rows are fetched through the binary protocol.
struct ResultSlot {
    enum class As { Integer, Real, Text, Flag } as = As::Text;
    bool isText = false;  // text in the session's character set (not binary data)
    long long integer = 0;
    double real = 0;
    std::vector<char> text;
    unsigned long length = 0;
    my_bool isNull = 0;
    my_bool truncated = 0;
};

// Parameters of one execution, kept alive until it has run.
struct ParamSlots {
    std::vector<MYSQL_BIND> binds;
    std::vector<long long> integers;
    std::vector<double> reals;
    std::vector<std::string> texts;
    std::vector<unsigned long> lengths;
};

class MySqlClient final : public Client {
public:
    explicit MySqlClient(ClientOptions options) : options_(std::move(options)) {}
    ~MySqlClient() override { Logout(); }

    void Login(const LoginParams& params) override {
        Logout();
        interrupted_ = false;
        MysqlHandle handle(mysql_init(nullptr));
        if (!handle) {
            throw EUniError(Say("MySQL bağlantısı oluşturulurken bellek yetmedi", "Out of memory while creating a MySQL connection"));
        }
        const unsigned timeout = static_cast<unsigned>(options_.loginTimeoutSeconds);
        mysql_options(handle.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
        // A link that stops carrying data (a dead router, a suspended machine) would otherwise
        // hold a read or a write for ever. Reads wait for the answer of a statement that may be
        // queued behind another session's lock; rows that stream get the plain bound (Select).
        const unsigned stall = stallBound();
        const unsigned answer = answerBound();
        mysql_options(handle.get(), MYSQL_OPT_READ_TIMEOUT, &answer);
        mysql_options(handle.get(), MYSQL_OPT_WRITE_TIMEOUT, &stall);
        readBound_ = answer;

        charset_ = options_.mysqlCharset.empty() ? mysqlCharsetFor(AnsiCodePage()) : options_.mysqlCharset;
        // A code page that MySQL has no name for travels as UTF-8.
        if (charset_.empty()) charset_ = "utf8mb4";
        if (!isPlainName(charset_)) {
            throw EUniError(Say("Ayarlardaki karakter kümesi adı geçersiz: " + charset_,
                                "Invalid character set name in the settings: " + charset_));
        }
        // The login speaks UTF-8, so that the server reads a database name such as "dükkân" as
        // typed; the session's own character set is declared once the link stands.
        mysql_options(handle.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");

        const unsigned port = params.port == 0 ? 3306u : static_cast<unsigned>(params.port);
        const std::string where = params.server + ":" + std::to_string(port);
        setUpTls(handle.get());

        const char* database = params.database.empty() ? nullptr : params.database.c_str();
        if (!mysql_real_connect(handle.get(), params.server.c_str(), params.username.c_str(),
                                params.password.c_str(), database, port, nullptr, 0)) {
            // The handle is not yet ours: its text is the client's, in ASCII or the server's words.
            const unsigned code = mysql_errno(handle.get());
            if (code == CR_SSL_CONNECTION_ERROR) throw tlsFailure(mysql_error(handle.get()), where, params.server);
            throw EUniError(mysql_error(handle.get()), static_cast<int>(code), faultOf(code));
        }
        const char* cipher = mysql_get_ssl_cipher(handle.get());
        if (!cipher && options_.mysqlTls >= MySqlTls::Required) {
            // Only a server too old for authentication plugins gets here, past the gate.
            throw EUniError(Say(where + " adresindeki MySQL sunucusuyla bağlantı şifreli değil, ama ayarlardaki [mysql] tls = " +
                                    std::string(MySqlTlsName(options_.mysqlTls)) + " bunu istiyor; bağlantı kapatıldı.",
                                "The link to the MySQL server at " + where + " is not encrypted, but [mysql] tls = " +
                                    std::string(MySqlTlsName(options_.mysqlTls)) + " in the settings asks for it; it was closed."),
                            CR_SSL_CONNECTION_ERROR);
        }
        link_ = describeLink(handle.get(), cipher != nullptr);
        mysql_ = std::move(handle);
        socket_.Remember(static_cast<platform::NativeSocket>(mysql_get_socket(mysql_.get())));
        try {
            utf8Session_ = true;
            if (mysql_set_character_set(mysql_.get(), charset_.c_str()) != 0) fail();
            MY_CHARSET_INFO info{};
            mysql_get_character_set_info(mysql_.get(), &info);
            bytesPerChar_ = info.mbmaxlen > 0 ? info.mbmaxlen : 1;
            utf8Session_ = charset_.rfind("utf8", 0) == 0;
            convert_ = utf8Session_ && AnsiCodePage() != kUtf8CodePage;
            // What each 8-bit character becomes on the way: 1 to 3 bytes of UTF-8.
            for (int b = 0; b < 256; ++b) {
                const char ch = static_cast<char>(b);
                utf8Bytes_[b] = static_cast<std::uint8_t>(convert_ ? std::max<std::size_t>(AnsiToUtf8(std::string_view(&ch, 1)).size(), 1) : 1);
            }
            // A statement blocked by another session's lock fails after this long instead of
            // freezing the program. A packet that stops half way, either way, ends the session on
            // the server after the stall bound, as it ends the link here: a client that vanished
            // in the middle of sending leaves nothing held for longer.
            const std::string wait = std::to_string(std::max(options_.lockWaitTimeoutSeconds, 1));
            const std::string net = std::to_string(stall);
            runText("SET SESSION lock_wait_timeout = " + wait + ", innodb_lock_wait_timeout = " + wait +
                    ", net_read_timeout = " + net + ", net_write_timeout = " + net);
            // What ends this session from another link, should this one be given up.
            session_.Note(*this);
            params_ = params;
        } catch (...) {
            Logout();
            throw;
        }
    }

    void Logout() noexcept override {
        socket_.Forget();
        statements_.clear();
        mysql_.reset();
        link_.clear();
        session_.Forget();
    }

    std::string Abandon() noexcept override {
        const SessionKill session = session_;
        const bool stopping = interrupted_.load();
        Logout();
        if (!session.Noted()) return {};
        const std::string& id = session.Id();
        const ClientOptions bounded = AfterLossOptions(options_, stopping);
        try {
            MySqlClient other(bounded);
            // A stop meanwhile cuts this link too.
            Lent lent(*this, other);
            other.Login(params_);
            return session.End(other, std::chrono::seconds(bounded.stallTimeoutSeconds));
        } catch (const Exception& e) {
            return Say("sunucudaki eski oturum (" + id + ") sonlandırılamadı: " + e.Message(),
                       "the server's old session (" + id + ") could not be ended: " + e.Message());
        } catch (...) {
            return Say("sunucudaki eski oturum (" + id + ") sonlandırılamadı",
                       "the server's old session (" + id + ") could not be ended");
        }
    }

    void Interrupt() noexcept override {
        interrupted_ = true;
        socket_.ShutDown();
        std::lock_guard<std::mutex> hold(otherMutex_);
        if (other_) other_->Interrupt();
    }

    std::string LinkDescription() const override { return link_; }

    void ChangeDatabase(const std::string& database) override {
        const std::string name = utf8Session_ ? database : Utf8ToAnsi(database);
        if (mysql_select_db(connection(), name.c_str()) != 0) fail();
        // A prepared statement runs in the database it was prepared in, whatever the session's
        // current one: those of the old database would still write there.
        statements_.clear();
        session_.Moved(*this);
    }

    void Execute(std::string_view sql) override { runText(sql); }

    void Select(std::string_view sql, std::span<const Value> params, RowSink& sink) override {
        // A whole-table select opens a binding: the table may have changed since the statements
        // kept for posting were prepared, so they are prepared anew from here on.
        if (params.empty()) statements_.clear();
        Prepared& p = prepared(sql);
        MYSQL_STMT* stmt = p.stmt.get();
        ParamSlots slots;
        bindParams(stmt, params, slots);
        if (mysql_stmt_execute(stmt) != 0) failStmt(stmt);
        if (!p.described) describe(p);
        const auto count = static_cast<unsigned>(p.columns.size());
        std::vector<ColumnInfo>& columns = p.columns;
        std::vector<ResultSlot>& slotsOut = p.slots;
        std::vector<MYSQL_BIND>& binds = p.binds;
        sink.Columns(columns);

        // Whatever happens, the statement must be drained before the connection can be used again.
        // Rows that stream are never waited for longer than the plain bound.
        setReadBound(stallBound());
        struct Drain {
            MySqlClient& client;
            MYSQL_STMT* s;
            ~Drain() {
                mysql_stmt_free_result(s);
                client.setReadBound(client.answerBound());
            }
        } drain{*this, stmt};

        std::string converted;
        for (;;) {
            const int rc = mysql_stmt_fetch(stmt);
            if (rc == MYSQL_NO_DATA) break;
            if (rc == 1) failStmt(stmt);
            for (unsigned i = 0; i < count; ++i) {
                ResultSlot& s = slotsOut[i];
                if (s.isNull) {
                    sink.Null(i);
                    continue;
                }
                switch (s.as) {
                    case ResultSlot::As::Integer: sink.Integer(i, s.integer); break;
                    case ResultSlot::As::Real: sink.Double(i, s.real); break;
                    case ResultSlot::As::Flag: sink.Boolean(i, s.integer != 0); break;
                    case ResultSlot::As::Text: {
                        if (s.length > s.text.size()) fetchRest(stmt, binds, s, i);
                        std::string_view bytes(s.text.data(), s.length);
                        if (numericText(columns[i].kind)) {
                            sink.Double(i, DoubleOf(bytes));
                        } else if (s.isText && convert_) {
                            converted = Utf8ToAnsi(bytes);
                            sink.Text(i, converted);
                        } else {
                            sink.Text(i, bytes);
                        }
                        break;
                    }
                }
            }
            sink.EndRow();
        }
    }

    InsertResult Insert(std::string_view table, std::span<const std::string> columns,
                        std::span<const Value> values) override {
        MYSQL_STMT* stmt = prepared(insertStatement(table, columns)).stmt.get();
        ParamSlots slots;
        bindParams(stmt, values, slots);
        if (mysql_stmt_execute(stmt) != 0) failStmt(stmt);
        InsertResult result;
        result.affectedRows = mysql_stmt_affected_rows(stmt);
        result.lastInsertId = mysql_stmt_insert_id(stmt);
        return result;
    }

    std::uint64_t ExecuteBound(std::string_view sql, std::span<const Value> params) override {
        MYSQL_STMT* stmt = prepared(sql).stmt.get();
        ParamSlots slots;
        bindParams(stmt, params, slots);
        if (mysql_stmt_execute(stmt) != 0) failStmt(stmt);
        return mysql_stmt_affected_rows(stmt);
    }

    void InsertBatch(std::string_view table, std::span<const std::string> columns,
                     std::span<const std::vector<Value>> rows,
                     std::span<const std::vector<std::uint8_t>> present) override {
        if (rows.empty()) return;
        MYSQL_STMT* stmt = prepared(insertStatement(table, columns)).stmt.get();
        const auto count = static_cast<unsigned int>(rows.size());
        const std::size_t width = columns.size();

        // Column-wise array binding: one array of values per column, one indicator per value. The
        // arrays are the connection's, kept from batch to batch: fresh ones for every batch cost
        // more in allocation and page faults than filling them does.
        if (batchColumns_.size() < width) batchColumns_.resize(width);
        std::vector<MYSQL_BIND>& binds = batchBinds_;
        binds.assign(width, MYSQL_BIND{});
        for (std::size_t c = 0; c < width; ++c) {
            BatchColumn& a = batchColumns_[c];
            a.indicators.assign(count, STMT_INDICATOR_NONE);
            // The column's type is the one its values have; integers among doubles go as doubles,
            // as the server would convert them anyway.
            enum class As { Integer, Real, Text } as = As::Integer;
            for (std::size_t r = 0; r < count; ++r) {
                if (!present[r][c] || IsNull(rows[r][c])) continue;
                const Value& v = rows[r][c];
                if (std::holds_alternative<AnsiString>(v) || std::holds_alternative<WideString>(v)) as = As::Text;
                else if (std::holds_alternative<double>(v) && as == As::Integer) as = As::Real;
            }
            MYSQL_BIND& b = binds[c];
            b.u.indicator = a.indicators.data();
            if (as == As::Integer) {
                a.integers.assign(count, 0);
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = a.integers.data();
            } else if (as == As::Real) {
                a.reals.assign(count, 0);
                b.buffer_type = MYSQL_TYPE_DOUBLE;
                b.buffer = a.reals.data();
            } else {
                a.converted.clear();
                // Converted texts are pointed at: no reallocation may move them.
                a.converted.reserve(count);
                a.pointers.assign(count, nullptr);
                a.lengths.assign(count, 0);
                b.buffer_type = MYSQL_TYPE_STRING;
                b.buffer = a.pointers.data();
                b.length = a.lengths.data();
            }
            for (std::size_t r = 0; r < count; ++r) {
                const Value& v = rows[r][c];
                if (!present[r][c]) {
                    a.indicators[r] = STMT_INDICATOR_DEFAULT;
                } else if (IsNull(v)) {
                    a.indicators[r] = STMT_INDICATOR_NULL;
                } else if (as == As::Integer) {
                    a.integers[r] = integerOf(v);
                } else if (as == As::Real) {
                    a.reals[r] = std::holds_alternative<double>(v) ? std::get<double>(v)
                                                                   : static_cast<double>(integerOf(v));
                } else if (const auto* text = std::get_if<AnsiString>(&v); text && !convert_) {
                    // Already in the session's character set: sent from where it lies.
                    a.pointers[r] = text->data();
                    a.lengths[r] = text->size();
                } else {
                    const std::string& converted = a.converted.emplace_back(textOf(v));
                    a.pointers[r] = converted.data();
                    a.lengths[r] = converted.size();
                }
            }
        }
        if (mysql_stmt_attr_set(stmt, STMT_ATTR_ARRAY_SIZE, &count) != 0) failStmt(stmt);
        // The statement is kept for single-row inserts too.
        struct SingleAgain {
            MYSQL_STMT* s;
            ~SingleAgain() {
                unsigned int none = 0;
                mysql_stmt_attr_set(s, STMT_ATTR_ARRAY_SIZE, &none);
            }
        } singleAgain{stmt};
        if (mysql_stmt_bind_param(stmt, binds.data()) != 0) failStmt(stmt);
        if (mysql_stmt_execute(stmt) != 0) failStmt(stmt);
    }

    std::size_t SentBytes(const Value& v) const override {
        if (const auto* a = std::get_if<AnsiString>(&v)) {
            if (!convert_) return a->size();
            std::size_t bytes = 0;
            for (const char ch : *a) bytes += utf8Bytes_[static_cast<unsigned char>(ch)];
            return bytes;
        }
        if (const auto* w = std::get_if<WideString>(&v)) {
            if (!utf8Session_) return w->size();
            std::size_t bytes = 0;
            // A surrogate pair is 4 bytes, 2 for each half.
            for (const char16_t u : *w) bytes += u < 0x80 ? 1 : u < 0x800 ? 2 : (u >= 0xD800 && u < 0xE000) ? 2 : 3;
            return bytes;
        }
        return 8;
    }

    std::size_t MaxStatementBytes() override {
        const std::vector<std::string> value = queryStrings("SELECT @@max_allowed_packet", {});
        return value.empty() ? std::size_t{1} << 20 : static_cast<std::size_t>(std::strtoull(value.front().c_str(), nullptr, 10));
    }

    std::vector<std::string> Privileges(std::string_view table) override {
        // information_schema lists grants by grantee; the user's own and those of its enabled
        // roles count. A database grant may name a pattern (shop\_%), hence LIKE.
        const Value name[] = {AnsiString(table)};
        return queryStrings(
            "SELECT DISTINCT PRIVILEGE_TYPE FROM ("
            " SELECT GRANTEE, PRIVILEGE_TYPE FROM information_schema.USER_PRIVILEGES"
            " UNION ALL SELECT GRANTEE, PRIVILEGE_TYPE FROM information_schema.SCHEMA_PRIVILEGES"
            "  WHERE DATABASE() LIKE TABLE_SCHEMA"
            " UNION ALL SELECT GRANTEE, PRIVILEGE_TYPE FROM information_schema.TABLE_PRIVILEGES"
            "  WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?) g"
            " WHERE g.GRANTEE = CONCAT('''', SUBSTRING_INDEX(CURRENT_USER(), '@', 1), '''@''',"
            "  SUBSTRING_INDEX(CURRENT_USER(), '@', -1), '''')"
            " OR g.GRANTEE IN (SELECT CONCAT('''', ROLE_NAME, '''') FROM information_schema.ENABLED_ROLES)",
            name);
    }

    TableKeys Keys(std::string_view table) override {
        TableKeys keys;
        const Value name[] = {AnsiString(table)};
        for (auto& row : queryStrings(
                 "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
                 "AND TABLE_NAME = ? AND EXTRA LIKE '%auto_increment%'",
                 name)) {
            keys.autoIncrement = row;
        }
        keys.primaryKey = queryStrings(
            "SELECT COLUMN_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() "
            "AND TABLE_NAME = ? AND INDEX_NAME = 'PRIMARY' ORDER BY SEQ_IN_INDEX",
            name);
        keys.indexed = queryStrings(
            "SELECT c.COLUMN_NAME FROM information_schema.COLUMNS c WHERE c.TABLE_SCHEMA = DATABASE() "
            "AND c.TABLE_NAME = ? AND EXISTS (SELECT 1 FROM information_schema.STATISTICS s "
            "WHERE s.TABLE_SCHEMA = c.TABLE_SCHEMA AND s.TABLE_NAME = c.TABLE_NAME "
            "AND s.COLUMN_NAME = c.COLUMN_NAME) ORDER BY c.ORDINAL_POSITION",
            name);
        return keys;
    }

    std::string QuoteName(std::string_view name) const override {
        std::string quoted = "`";
        for (const char c : name) {
            quoted += c;
            if (c == '`') quoted += '`';
        }
        return quoted + "`";
    }

private:
    // The TLS options of one login, as options_.mysqlTls asks.
    void setUpTls(MYSQL* handle) {
        const my_bool yes = 1;
        const my_bool no = 0;
        if (options_.mysqlTls == MySqlTls::Off) {
            // Connector/C 3.3 starts TLS only when asked to; this says so explicitly.
            mysql_optionsv(handle, MYSQL_OPT_SSL_ENFORCE, &no);
            return;
        }
        // Under Preferred this asks for TLS when the server offers it, without a certificate check.
        mysql_optionsv(handle, MYSQL_OPT_SSL_ENFORCE, &yes);
        if (options_.mysqlTls == MySqlTls::Preferred) return;

        registerTlsGate(handle);
        mysql_optionsv(handle, MYSQL_DEFAULT_AUTH, kTlsGateName);
        if (options_.mysqlTls == MySqlTls::Required) return;

        // With a CA set, Connector/C checks the chain and the dates of the server's certificate.
        const std::string ca = CaFileOr(options_.mysqlTlsCa);
        std::FILE* readable = platform::OpenFile(ca, "rb");
        if (readable) std::fclose(readable);
        if (!readable) {
            const std::string why = std::strerror(errno);
            throw EUniError(Say("MySQL sunucusunun sertifikasını denetleyecek sertifika dosyası okunamıyor ([mysql] tls_ca): " +
                                    ca + " (" + why + ")",
                                "The certificate file to check the MySQL server's certificate with cannot be read "
                                "([mysql] tls_ca): " + ca + " (" + why + ")"),
                            CR_SSL_CONNECTION_ERROR);
        }
        mysql_optionsv(handle, MYSQL_OPT_SSL_CA, ca.c_str());
        // The name check comes only with this option, which also refuses a server without TLS.
        if (options_.mysqlTls == MySqlTls::VerifyIdentity) mysql_optionsv(handle, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &yes);
    }

    // A sentence for what the TLS check refused, followed by the library's own text.
    EUniError tlsFailure(const std::string& libraryText, const std::string& where, const std::string& host) const {
        const std::string mode(MySqlTlsName(options_.mysqlTls));
        const std::string caTr = options_.mysqlTlsCa.empty() ? std::string("sistemin güvendiği sertifikalar")
                                                             : "[mysql] tls_ca = " + options_.mysqlTlsCa;
        const std::string caEn = options_.mysqlTlsCa.empty() ? std::string("the system's trusted certificates")
                                                             : "[mysql] tls_ca = " + options_.mysqlTlsCa;
        std::string sentence;
        switch (classifyTlsFailure(libraryText)) {
            case TlsFailure::NotOffered:
                sentence = Say(where + " adresindeki MySQL sunucusu TLS desteklemiyor, ama ayarlardaki [mysql] tls = " + mode +
                                   " bunu istiyor; sunucuya hiçbir şey, parola da gönderilmedi",
                               "The MySQL server at " + where + " does not offer TLS, but [mysql] tls = " + mode +
                                   " in the settings asks for it; nothing was sent to it, not even the password");
                break;
            case TlsFailure::Chain:
                sentence = Say(where + " adresindeki MySQL sunucusunun sertifikası güvenilen bir sertifika yetkilisine (" + caTr +
                                   ") bağlanmıyor: zincir denetimi geçmedi",
                               "The certificate of the MySQL server at " + where +
                                   " does not chain to a trusted certificate authority (" + caEn + "): the chain check failed");
                break;
            case TlsFailure::Name:
                sentence = Say(where + " adresindeki MySQL sunucusunun sertifikası '" + host +
                                   "' adına verilmemiş: ad denetimi geçmedi",
                               "The certificate of the MySQL server at " + where + " is not issued for the name '" + host +
                                   "': the name check failed");
                break;
            case TlsFailure::Expired:
                sentence = Say(where + " adresindeki MySQL sunucusunun sertifikasının süresi dolmuş: tarih denetimi geçmedi",
                               "The certificate of the MySQL server at " + where + " has expired: the date check failed");
                break;
            case TlsFailure::NotYetValid:
                sentence = Say(where + " adresindeki MySQL sunucusunun sertifikası henüz geçerli değil: tarih denetimi geçmedi",
                               "The certificate of the MySQL server at " + where + " is not valid yet: the date check failed");
                break;
            case TlsFailure::Other:
                sentence = Say(where + " adresindeki MySQL sunucusuyla TLS bağlantısı kurulamadı",
                               "The TLS handshake with the MySQL server at " + where + " failed");
                break;
        }
        return EUniError(sentence + " (" + libraryText + ")", CR_SSL_CONNECTION_ERROR);
    }

    // "TLS 1.3, verified", "TLS 1.2, not verified" or "not encrypted".
    std::string describeLink(MYSQL* handle, bool encrypted) const {
        if (!encrypted) return "not encrypted";
        const char* version = nullptr;
        mariadb_get_infov(handle, MARIADB_CONNECTION_TLS_VERSION, &version);
        std::string name = version ? version : "TLS";
        if (name.rfind("TLSv", 0) == 0) name = "TLS " + name.substr(4);
        // A login under VerifyCa or VerifyIdentity stands only when its certificate passed.
        return name + (options_.mysqlTls >= MySqlTls::VerifyCa ? ", verified" : ", not verified");
    }

    MYSQL* connection() {
        if (!mysql_) throw EUniError("Connection is not opened");
        return mysql_.get();
    }

    std::string fromSession(std::string_view text) const {
        // Names and messages arrive in the session's character set; ours is UTF-8.
        return utf8Session_ ? std::string(text) : AnsiToUtf8(text);
    }

    [[noreturn]] void fail() {
        const int why = errno;
        const unsigned code = mysql_errno(mysql_.get());
        throw MySqlServerError(code, fromSession(mysql_error(mysql_.get())) + stallNote(code, why));
    }

    [[noreturn]] void failStmt(MYSQL_STMT* stmt) {
        const int why = errno;
        // A row fetch that loses the link leaves the error on the connection, not the statement.
        if (mysql_stmt_errno(stmt) == 0 && mysql_ && mysql_errno(mysql_.get()) != 0) fail();
        const unsigned code = mysql_stmt_errno(stmt);
        throw MySqlServerError(code, fromSession(mysql_stmt_error(stmt)) + stallNote(code, why));
    }

    unsigned stallBound() const { return static_cast<unsigned>(std::max(options_.stallTimeoutSeconds, 1)); }
    unsigned answerBound() const {
        return stallBound() + static_cast<unsigned>(std::max(options_.lockWaitTimeoutSeconds, 1));
    }

    // The library reads the bound of its socket and of its TLS layer anew for every read.
    void setReadBound(unsigned seconds) noexcept {
        if (!mysql_ || readBound_ == seconds) return;
        MYSQL* m = mysql_.get();
        mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &seconds);
        if (MARIADB_PVIO* pvio = m->net.pvio; pvio && pvio->methods && pvio->methods->set_timeout) {
            pvio->methods->set_timeout(pvio, PVIO_READ_TIMEOUT, static_cast<int>(seconds));
        }
        readBound_ = seconds;
    }

    // A lost link that the bound ended says so: the library's own text names no cause.
    std::string stallNote(unsigned code, int why) const {
        if (faultOf(code) != Fault::LinkLost || (why != ETIMEDOUT && why != EAGAIN)) return {};
        const std::string waited = std::to_string(readBound_);
        const std::string stall = "[connections] stall_timeout = " + std::to_string(stallBound());
        const std::string lock = " + [mysql] lock_wait_timeout = " + std::to_string(readBound_ - stallBound());
        const std::string limits = readBound_ == stallBound() ? stall : stall + lock;
        return Say(" (MySQL sunucusundan " + waited + " saniye boyunca veri gelmedi: " + limits + ")",
                   " (no data came from the MySQL server for " + waited + " seconds: " + limits + ")");
    }

    void runText(std::string_view sql) {
        MYSQL* m = connection();
        const std::string text = convert_ ? AnsiToUtf8(sql) : std::string(sql);
        if (mysql_real_query(m, text.data(), text.size()) != 0) fail();
        // A statement that returns rows must still be read to the end before the next one.
        for (;;) {
            ResultHandle result(mysql_store_result(m));
            if (!result && mysql_field_count(m) != 0) fail();
            const int more = mysql_next_result(m);
            if (more > 0) fail();
            if (more < 0) break;
        }
    }

    // A prepared statement kept for reuse, with the description and result buffers of its rows.
    struct Prepared {
        StmtHandle stmt;
        bool described = false;
        std::vector<ColumnInfo> columns;
        std::vector<ResultSlot> slots;
        std::vector<MYSQL_BIND> binds;
    };

    Prepared& prepared(std::string_view sql) {
        MYSQL* m = connection();
        auto it = statements_.find(std::string(sql));
        if (it != statements_.end()) return *it->second;
        StmtHandle stmt(mysql_stmt_init(m));
        if (!stmt) fail();
        const std::string text = convert_ ? AnsiToUtf8(sql) : std::string(sql);
        if (mysql_stmt_prepare(stmt.get(), text.data(), text.size()) != 0) failStmt(stmt.get());
        if (statements_.size() > 64) statements_.clear();
        auto entry = std::make_unique<Prepared>();
        entry->stmt = std::move(stmt);
        return *statements_.emplace(std::string(sql), std::move(entry)).first->second;
    }

    // Reads the result's description once per statement and binds buffers that its rows reuse.
    void describe(Prepared& p) {
        MYSQL_STMT* stmt = p.stmt.get();
        ResultHandle meta(mysql_stmt_result_metadata(stmt));
        if (!meta) {
            mysql_stmt_free_result(stmt);
            throw EUniError("The statement returned no result set");
        }
        const unsigned count = mysql_num_fields(meta.get());
        const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
        p.columns.assign(count, ColumnInfo{});
        p.slots = std::vector<ResultSlot>(count);
        p.binds.assign(count, MYSQL_BIND{});
        for (unsigned i = 0; i < count; ++i) {
            const MYSQL_FIELD& f = fields[i];
            ColumnInfo& c = p.columns[i];
            c.name = fromSession(std::string_view(f.name, f.name_length));
            c.kind = kindOf(f);
            c.autoIncrement = (f.flags & AUTO_INCREMENT_FLAG) != 0;
            if (c.kind == ColumnKind::String || c.kind == ColumnKind::FixedChar) {
                c.width = static_cast<std::int32_t>(f.length / bytesPerChar_);
            }
            prepareSlot(f, c.kind, p.slots[i], p.binds[i]);
        }
        if (mysql_stmt_bind_result(stmt, p.binds.data()) != 0) {
            mysql_stmt_free_result(stmt);
            failStmt(stmt);
        }
        p.described = true;
    }

    void bindParams(MYSQL_STMT* stmt, std::span<const Value> params, ParamSlots& slots) {
        if (mysql_stmt_param_count(stmt) != params.size()) {
            throw EUniError("Statement expects " + std::to_string(mysql_stmt_param_count(stmt)) + " parameters, " +
                            std::to_string(params.size()) + " given");
        }
        if (params.empty()) return;
        slots.binds.assign(params.size(), MYSQL_BIND{});
        slots.integers.assign(params.size(), 0);
        slots.reals.assign(params.size(), 0);
        slots.texts.assign(params.size(), {});
        slots.lengths.assign(params.size(), 0);
        for (std::size_t i = 0; i < params.size(); ++i) {
            MYSQL_BIND& b = slots.binds[i];
            const Value& v = params[i];
            if (IsNull(v)) {
                b.buffer_type = MYSQL_TYPE_NULL;
            } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
                slots.integers[i] = *n;
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = &slots.integers[i];
            } else if (const auto* d = std::get_if<double>(&v)) {
                slots.reals[i] = *d;
                b.buffer_type = MYSQL_TYPE_DOUBLE;
                b.buffer = &slots.reals[i];
            } else if (const auto* f = std::get_if<bool>(&v)) {
                slots.integers[i] = *f ? 1 : 0;
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = &slots.integers[i];
            } else {
                std::string& text = slots.texts[i];
                if (const auto* a = std::get_if<AnsiString>(&v)) {
                    text = convert_ ? AnsiToUtf8(*a) : *a;
                } else {
                    const WideString& w = std::get<WideString>(v);
                    text = utf8Session_ ? ToUtf8(w) : WideToAnsi(w);
                }
                slots.lengths[i] = text.size();
                b.buffer_type = MYSQL_TYPE_STRING;
                b.buffer = text.data();
                b.buffer_length = text.size();
                b.length = &slots.lengths[i];
            }
        }
        if (mysql_stmt_bind_param(stmt, slots.binds.data()) != 0) failStmt(stmt);
    }

    static bool numericText(ColumnKind kind) { return kind == ColumnKind::Float; }

    std::string insertStatement(std::string_view table, std::span<const std::string> columns) const {
        std::string sql = "INSERT INTO " + QuoteName(table) + " (";
        std::string marks;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            sql += (i ? ", " : "") + QuoteName(columns[i]);
            marks += i ? ", ?" : "?";
        }
        return sql + ") VALUES (" + marks + ")";
    }

    static long long integerOf(const Value& v) {
        if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
        if (const auto* f = std::get_if<bool>(&v)) return *f ? 1 : 0;
        return 0;
    }

    // Text as the session reads it.
    std::string textOf(const Value& v) const {
        if (const auto* a = std::get_if<AnsiString>(&v)) return convert_ ? AnsiToUtf8(*a) : std::string(*a);
        const WideString& w = std::get<WideString>(v);
        return utf8Session_ ? ToUtf8(w) : WideToAnsi(w);
    }

    void prepareSlot(const MYSQL_FIELD& f, ColumnKind kind, ResultSlot& s, MYSQL_BIND& b) {
        b = MYSQL_BIND{};
        b.is_null = &s.isNull;
        b.error = &s.truncated;
        b.length = &s.length;
        if (kind == ColumnKind::Boolean || (isIntegerType(f.type) && f.type != MYSQL_TYPE_BIT)) {
            s.as = kind == ColumnKind::Boolean ? ResultSlot::As::Flag : ResultSlot::As::Integer;
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &s.integer;
            b.is_unsigned = (f.flags & UNSIGNED_FLAG) != 0;
        } else if (f.type == MYSQL_TYPE_DOUBLE || f.type == MYSQL_TYPE_FLOAT) {
            s.as = ResultSlot::As::Real;
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &s.real;
        } else {
            // Text, binary data, decimals and date-times arrive as their text.
            s.as = ResultSlot::As::Text;
            s.isText = f.charsetnr != kBinaryCharset &&
                       (kind == ColumnKind::String || kind == ColumnKind::FixedChar || kind == ColumnKind::Memo);
            const unsigned long initial = f.length > 0 && f.length < 4096 ? f.length + 1 : 4096;
            s.text.assign(initial, '\0');
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = s.text.data();
            b.buffer_length = s.text.size();
        }
    }

    // A value longer than its buffer: read the rest, and grow the buffer for the rows to come.
    void fetchRest(MYSQL_STMT* stmt, std::vector<MYSQL_BIND>& binds, ResultSlot& s, unsigned column) {
        const std::size_t have = s.text.size();
        const unsigned long total = s.length;
        std::vector<char> whole(total);
        std::memcpy(whole.data(), s.text.data(), have);
        MYSQL_BIND rest{};
        unsigned long restLength = 0;
        rest.buffer_type = MYSQL_TYPE_STRING;
        rest.buffer = whole.data() + have;
        rest.buffer_length = total - have;
        rest.length = &restLength;
        if (mysql_stmt_fetch_column(stmt, &rest, column, have) != 0) failStmt(stmt);
        s.text = std::move(whole);
        s.length = total;
        binds[column].buffer = s.text.data();
        binds[column].buffer_length = s.text.size();
        if (mysql_stmt_bind_result(stmt, binds.data()) != 0) failStmt(stmt);
    }

    std::vector<std::string> queryStrings(std::string_view sql, std::span<const Value> params) {
        struct Collector : RowSink {
            std::vector<std::string> values;
            std::string current;
            void Columns(std::span<const ColumnInfo>) override {}
            void Null(std::size_t) override {}
            void Integer(std::size_t, std::int64_t v) override { current = std::to_string(v); }
            void Double(std::size_t, double) override {}
            void Boolean(std::size_t, bool) override {}
            void Text(std::size_t, std::string_view v) override { current = std::string(v); }
            void Wide(std::size_t, std::u16string_view) override {}
            void EndRow() override { values.push_back(std::move(current)); }
        } collector;
        Select(sql, params, collector);
        // Names travel as 8-bit text of the session; the program speaks of them in UTF-8.
        for (std::string& v : collector.values) v = AnsiToUtf8(v);
        return collector.values;
    }

    // While a client of Abandon's works, Interrupt reaches it too.
    struct Lent {
        MySqlClient& owner;
        Lent(MySqlClient& o, MySqlClient& other) : owner(o) {
            std::lock_guard<std::mutex> hold(owner.otherMutex_);
            owner.other_ = &other;
        }
        ~Lent() {
            std::lock_guard<std::mutex> hold(owner.otherMutex_);
            owner.other_ = nullptr;
        }
        Lent(const Lent&) = delete;
        Lent& operator=(const Lent&) = delete;
    };


    ClientOptions options_;
    MysqlHandle mysql_;
    LinkSocket socket_;
    LoginParams params_;     // of the open link, for the link that ends its session
    SessionKill session_;    // of the open link
    std::atomic<bool> interrupted_{false};
    std::mutex otherMutex_;
    MySqlClient* other_ = nullptr;
    unsigned readBound_ = 0;  // seconds the next read may wait for data
    std::string link_;  // LinkDescription of the open link
    std::string charset_;
    unsigned bytesPerChar_ = 1;
    std::uint8_t utf8Bytes_[256] = {};
    bool utf8Session_ = false;
    bool convert_ = false;
    std::unordered_map<std::string, std::unique_ptr<Prepared>> statements_;
    // InsertBatch's arrays, one per column, reused by the next batch.
    struct BatchColumn {
        std::vector<long long> integers;
        std::vector<double> reals;
        std::vector<std::string> converted;
        std::vector<const char*> pointers;
        std::vector<unsigned long> lengths;
        std::vector<char> indicators;
    };
    std::vector<BatchColumn> batchColumns_;
    std::vector<MYSQL_BIND> batchBinds_;
};

}  // namespace

std::unique_ptr<Client> MakeMySqlClient(const ClientOptions& options) {
    return std::make_unique<MySqlClient>(options);
}

}  // namespace korvalo
