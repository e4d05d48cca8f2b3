#include "db/sqlserver/OdbcDriver.h"

#include "base/AnsiString.h"
#include "base/Language.h"
#include "db/EUniError.h"

#include "db/sqlserver/Odbc.h"

#include <algorithm>
#include <charconv>
#include <memory>

namespace korvalo {

namespace {

std::string lowered(std::string_view text) { return AsciiLowered(text); }

std::string trimmed(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
    return std::string(text);
}

// The number that follows `after` in text, or -1.
int numberAfter(std::string_view text, std::string_view after) {
    const std::size_t at = text.find(after);
    if (at == std::string_view::npos) return -1;
    const char* begin = text.data() + at + after.size();
    int number = -1;
    const auto [end, error] = std::from_chars(begin, text.data() + text.size(), number);
    return error == std::errc{} && end != begin ? number : -1;
}

// The keys a message may name; a value is never named, since it may be the password.
std::string turkishKey(std::string_view key) {
    static constexpr std::string_view kTurkishKeys[][2] = {
        {"ODBC driver name", "ODBC sürücüsünün adı"}, {"server name", "Sunucu adı"},
        {"database name", "Veritabanı adı"},          {"user name", "Kullanıcı adı"},
        {"password", "Parola"},                       {"certificate file", "Sertifika dosyasının yolu"},
    };
    for (const auto& k : kTurkishKeys) {
        if (k[0] == key) return std::string(k[1]);
    }
    return std::string(key);
}

// FreeTDS ends a braced value at the first "};" and takes everything before it as it stands ("}}"
// is not an escape there). So braces make any value safe except one holding "};", which no
// spelling can carry through; that one is refused. Microsoft's drivers read "}}" inside braces as
// one "}", so every value can be carried.
std::string connectionValue(OdbcDriverFamily family, std::string_view key, std::string_view value) {
    if (value.find_first_of(";{} \t") == std::string_view::npos) return std::string(value);
    if (family != OdbcDriverFamily::FreeTds) {
        std::string braced = "{";
        for (const char c : value) {
            braced += c;
            if (c == '}') braced += '}';
        }
        return braced + "}";
    }
    if (value.find("};") != std::string_view::npos) {
        throw EUniError(Say(turkishKey(key) + " \"};\" içeriyor; ODBC sürücüsü bunu alamıyor",
                            "The " + std::string(key) + " contains \"};\", which the ODBC driver cannot take"));
    }
    return "{" + std::string(value) + "}";
}

std::string clientCharset() {
    const int codePage = AnsiCodePage();
    return codePage == kUtf8CodePage ? "UTF-8" : "CP" + std::to_string(codePage);
}

// A row of the table with its placeholders filled in one pass, so that a value is never read as a
// placeholder.
std::string filled(std::string_view row, const std::string& host, const std::string& caFile) {
    std::string out;
    while (!row.empty()) {
        if (row.starts_with("{host}")) {
            out += host;
            row.remove_prefix(6);
        } else if (row.starts_with("{tls_ca}")) {
            out += caFile;
            row.remove_prefix(8);
        } else {
            out += row.front();
            row.remove_prefix(1);
        }
    }
    return out;
}

struct FreeEnv {
    void operator()(SQLHANDLE env) const noexcept { SQLFreeHandle(SQL_HANDLE_ENV, env); }
};

std::string fromWide(const SQLWCHAR* text, std::size_t units) {
    return ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), units));
}

}  // namespace

const OdbcEncryptionKeywords& EncryptionKeywordsOf(OdbcDriverFamily family) {
    for (const OdbcEncryptionKeywords& row : kOdbcEncryptionKeywords) {
        if (row.family == family) return row;
    }
    return kOdbcEncryptionKeywords[0];
}

SqlServerAddress SqlServerAddressOf(std::string_view text, std::int32_t port) {
    const std::string server = trimmed(text);
    if (const std::size_t comma = server.find(','); comma != std::string::npos) {
        const std::string portText = trimmed(std::string_view(server).substr(comma + 1));
        int parsed = 0;
        const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), parsed);
        if (error != std::errc{} || end != portText.data() + portText.size() || parsed <= 0 || parsed > 65535) {
            throw EUniError(Say("Sunucu adındaki port numarası geçersiz: '" + server + "'",
                                "Invalid port number in server name '" + server + "'"));
        }
        std::string host = trimmed(std::string_view(server).substr(0, comma));
        // An explicit port makes the instance name irrelevant, as with Microsoft's clients.
        if (const std::size_t slash = host.find('\\'); slash != std::string::npos) host.resize(slash);
        return {host, parsed};
    }
    if (server.find('\\') != std::string::npos) return {server, 0};
    return {server, port == 0 ? 1433 : port};
}

std::optional<OdbcDriverFamily> OdbcDriverFamilyOf(std::string_view driver) {
    const std::string name = lowered(trimmed(driver));
    if (name.find("freetds") != std::string::npos || name.find("tdsodbc") != std::string::npos) {
        return OdbcDriverFamily::FreeTds;
    }
    // "ODBC Driver 18 for SQL Server"; on Linux libmsodbcsql-18.3.so.2.1, on Windows msodbcsql18.dll.
    int version = numberAfter(name, "odbc driver ");
    if (version < 0 || name.find("for sql server") == std::string::npos) version = -1;
    if (version < 0) version = numberAfter(name, "msodbcsql-");
    if (version < 0) version = numberAfter(name, "msodbcsql");
    if (version >= 18) return OdbcDriverFamily::Microsoft18;
    if (version >= 0) return OdbcDriverFamily::Microsoft17;
    if (name.find("sql server native client") != std::string::npos || name.find("sqlncli") != std::string::npos) {
        return OdbcDriverFamily::Microsoft17;
    }
    if (name == "sql server" || name.find("sqlsrv32") != std::string::npos) return OdbcDriverFamily::WindowsOld;
    return std::nullopt;
}

std::vector<InstalledOdbcDriver> InstalledOdbcDrivers() {
    std::vector<InstalledOdbcDriver> drivers;
    SQLHANDLE raw = SQL_NULL_HANDLE;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &raw))) return drivers;
    const std::unique_ptr<void, FreeEnv> env(raw);
    SQLSetEnvAttr(env.get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    std::vector<SQLWCHAR> name(512);
    std::vector<SQLWCHAR> attributes(4096);
    for (SQLUSMALLINT direction = SQL_FETCH_FIRST;; direction = SQL_FETCH_NEXT) {
        SQLSMALLINT nameLength = 0;
        SQLSMALLINT attributesLength = 0;
        const SQLRETURN rc = SQLDriversW(env.get(), direction, name.data(), static_cast<SQLSMALLINT>(name.size()),
                                         &nameLength, attributes.data(), static_cast<SQLSMALLINT>(attributes.size()),
                                         &attributesLength);
        if (!SQL_SUCCEEDED(rc)) break;
        InstalledOdbcDriver driver;
        driver.name = fromWide(name.data(), std::min<std::size_t>(std::max<SQLSMALLINT>(nameLength, 0), name.size() - 1));
        // key=value pairs, each ended by a NUL, the list by a second one.
        const std::size_t used = std::min<std::size_t>(std::max<SQLSMALLINT>(attributesLength, 0), attributes.size() - 1);
        for (std::size_t begin = 0; begin < used;) {
            std::size_t end = begin;
            while (end < used && attributes[end] != 0) ++end;
            const std::string pair = fromWide(attributes.data() + begin, end - begin);
            if (lowered(pair.substr(0, 7)) == "driver=") driver.library = pair.substr(7);
            begin = end + 1;
        }
        drivers.push_back(std::move(driver));
    }
    return drivers;
}

std::string OdbcDriverMissingMessage(std::string_view driver, const std::vector<InstalledOdbcDriver>& installed) {
    std::string list;
    for (const InstalledOdbcDriver& d : installed) list += (list.empty() ? "" : ", ") + d.name;
    const std::string named(driver);
    if (list.empty()) {
        return Say("[sqlserver] odbc_driver = " + named + " ODBC sürücüsü bu bilgisayarda kurulu değil; kurulu hiçbir ODBC "
                       "sürücüsü yok. SQL Server için bir ODBC sürücüsü kurun (Microsoft'un ODBC Driver 18 for SQL "
                       "Server'ı ya da FreeTDS) ve adını odbc_driver'a yazın",
                   "The ODBC driver [sqlserver] odbc_driver = " + named + " is not installed on this computer, and "
                       "no ODBC driver is. Install an ODBC driver for SQL Server (Microsoft's ODBC Driver 18 for SQL "
                       "Server, or FreeTDS) and name it in odbc_driver");
    }
    return Say("[sqlserver] odbc_driver = " + named + " ODBC sürücüsü bu bilgisayarda kurulu değil. Kurulu ODBC "
                   "sürücüleri: " + list + ". Ayarlar dosyasında odbc_driver'a bunlardan birinin adını yazın",
               "The ODBC driver [sqlserver] odbc_driver = " + named + " is not installed on this computer. Installed "
                   "ODBC drivers: " + list + ". Name one of them in odbc_driver in the settings file");
}

OdbcDriverFamily ResolveOdbcDriverFamily(std::string_view driver, const std::vector<InstalledOdbcDriver>& installed) {
    if (const auto family = OdbcDriverFamilyOf(driver)) return *family;
    const std::string name = lowered(trimmed(driver));
    for (const InstalledOdbcDriver& d : installed) {
        if (lowered(d.name) != name) continue;
        if (const auto family = OdbcDriverFamilyOf(d.library)) return *family;
    }
    return OdbcDriverFamily::FreeTds;
}

std::string OdbcConnectionString(OdbcDriverFamily family, const ClientOptions& options, const LoginParams& params) {
    const SqlServerAddress address = SqlServerAddressOf(params.server, params.port);
    const OdbcEncryptionKeywords& keywords = EncryptionKeywordsOf(family);
    const bool withCa = options.sqlEncryption == SqlEncryption::Verify && !options.sqlTlsCa.empty();
    if (withCa && keywords.verifyWithCa.empty()) {
        const std::string driver(keywords.name);
        throw EUniError(Say(driver + " sürücüsü [sqlserver] tls_ca ile bir sertifika dosyası alamıyor: sunucunun sertifikasını "
                                "yalnızca Windows'un sertifika deposuyla denetliyor. Sertifika yetkilisini depoya ekleyin "
                                "(certutil -addstore Root DOSYA) ve tls_ca'yı boş bırakın; ya da ODBC Driver 18 for SQL "
                                "Server'ı kullanın",
                            "The " + driver + " driver cannot take a certificate file through [sqlserver] tls_ca: it "
                                "checks the server's certificate against Windows' certificate store only. Add the "
                                "certificate authority to the store (certutil -addstore Root FILE) and leave tls_ca "
                                "empty, or use ODBC Driver 18 for SQL Server"));
    }
    const bool freeTds = family == OdbcDriverFamily::FreeTds;
    auto value = [&](std::string_view key, std::string_view text) { return connectionValue(family, key, text); };

    // unixODBC finds the driver by comparing each keyword with "DRIVER" through strcasecmp, which
    // follows the locale: in a Turkish one "Driver" is not "DRIVER", since 'i' is not the small 'I'.
    // Every keyword is spelt as the driver manager and the driver spell it, so that a comparison in
    // any locale meets the same bytes.
    std::string text = "DRIVER=" + value("ODBC driver name", options.odbcDriver);
    if (freeTds) {
        if (options.sqlEncryption == SqlEncryption::Verify) {
            // The driver reads a freetds.conf only for a Servername; the login's own file has a
            // section named after the host, with the host, the instance, the CA file and the name check.
            text += ";Servername=" + value("server name", address.Host());
        } else {
            text += ";Server=" + value("server name", address.server);
        }
        if (address.port != 0) text += ";Port=" + std::to_string(address.port);
    } else {
        // Microsoft's drivers take the port after a comma, and no Port keyword.
        text += ";Server=" + value("server name", address.port != 0 ? address.server + "," + std::to_string(address.port)
                                                                    : address.server);
    }
    const std::string database = trimmed(params.database);
    if (!database.empty()) text += ";Database=" + value("database name", database);
    text += ";UID=" + value("user name", params.username);
    text += ";PWD=" + value("password", params.password);
    // 8-bit text arrives in the ANSI code page. FreeTDS converts into the page it is told; Microsoft's
    // drivers would convert into the PC's own page, so they are asked for the bytes as the server
    // keeps them, which are in the page the site names for its data.
    text += freeTds ? ";TDS_Version=7.4;ClientCharset=" + clientCharset() : std::string(";AutoTranslate=no");
    // "request" still reaches a server without TLS; under "require" FreeTDS ends the login after the
    // pre-login exchange when the server offers no encryption, before the login record with the
    // password is sent.
    const std::string_view row = options.sqlEncryption == SqlEncryption::Request   ? keywords.request
                                 : options.sqlEncryption == SqlEncryption::Require ? keywords.require
                                 : withCa                                          ? keywords.verifyWithCa
                                                                                   : keywords.verify;
    const std::string encryption = filled(row, value("server name", address.Host()),
                                          withCa ? value("certificate file", options.sqlTlsCa) : std::string());
    return text + ";" + encryption;
}

}  // namespace korvalo
