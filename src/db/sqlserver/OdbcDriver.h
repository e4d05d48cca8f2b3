#pragma once

#include "db/Client.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalo {

// The SQL Server ODBC drivers a shop may have, told apart by the connection-string keywords each
// takes. A keyword that a driver does not know is ignored without a word, so a login that asks
// for encryption in another family's words would run in plain text.
enum class OdbcDriverFamily {
    FreeTds,      // FreeTDS: Linux, and the Windows builds of it
    Microsoft18,  // "ODBC Driver 18 for SQL Server" and later
    Microsoft17,  // "ODBC Driver 17/13/11 for SQL Server", "SQL Server Native Client"
    WindowsOld,   // "SQL Server": the driver that comes with Windows (SQLSRV32.DLL)
};

// How each family says what [sqlserver] encryption asks for: one row a family, the same table as
// README.md's. {host} stands for the host the login connects to and {tls_ca} for the file that
// [sqlserver] tls_ca names, each written as a connection-string value.
struct OdbcEncryptionKeywords {
    OdbcDriverFamily family;
    std::string_view name;          // the family in messages
    std::string_view request;
    std::string_view require;
    std::string_view verify;        // the system's trusted certificates
    std::string_view verifyWithCa;  // with [sqlserver] tls_ca; empty: the family takes no such file
};

inline constexpr OdbcEncryptionKeywords kOdbcEncryptionKeywords[] = {
    // family                        name                            request              require                                   verify                                                               verify with tls_ca
    {OdbcDriverFamily::FreeTds,     "FreeTDS",                      "Encryption=request", "Encryption=require",                     "Encryption=require",                                                "Encryption=require"},
    {OdbcDriverFamily::Microsoft18, "ODBC Driver 18 for SQL Server", "Encrypt=no",         "Encrypt=yes;TrustServerCertificate=yes", "Encrypt=yes;TrustServerCertificate=no;HostNameInCertificate={host}", "Encrypt=strict;HostNameInCertificate={host};ServerCertificate={tls_ca}"},
    {OdbcDriverFamily::Microsoft17, "ODBC Driver 17 for SQL Server", "Encrypt=no",         "Encrypt=yes;TrustServerCertificate=yes", "Encrypt=yes;TrustServerCertificate=no",                             ""},
    {OdbcDriverFamily::WindowsOld,  "SQL Server",                   "Encrypt=no",         "Encrypt=yes",                            "Encrypt=yes",                                                       ""},
};
// FreeTDS takes its certificate authorities and its name check only from a freetds.conf, which a
// verifying login writes for itself (FreeTdsConfig.h); its row says only that TLS is required.
// Microsoft's drivers have no "encrypt when offered": request sends Encrypt=no, under which the
// login record is still encrypted whenever the server can, and the server may encrypt the rest.
// Driver 18 takes a certificate file only under strict encryption (TDS 8, SQL Server 2022), and
// then as the server's own certificate, matched exactly: the file a self-signed server exports,
// which is also what FreeTDS takes as its authority. The "SQL Server" driver checks the
// certificate against Windows' store whenever it encrypts, so require behaves as verify there.

const OdbcEncryptionKeywords& EncryptionKeywordsOf(OdbcDriverFamily family);

// Where a login goes, from the server as a person writes it (host, host,port or host\instance)
// and the port setting.
struct SqlServerAddress {
    std::string server;  // host, or host\instance
    int port = 0;        // 0: none (a named instance is found through the browser service)
    // host,port or host\instance, for messages.
    std::string Text() const { return server + (port != 0 ? "," + std::to_string(port) : ""); }
    std::string Host() const { return server.substr(0, server.find('\\')); }
};
// Throws EUniError for a port that is not a number from 1 to 65535.
SqlServerAddress SqlServerAddressOf(std::string_view server, std::int32_t port);

// The family that a driver's name (as odbcinst.ini or Windows lists it) or its library's file name
// shows; nullopt for a name that shows none.
std::optional<OdbcDriverFamily> OdbcDriverFamilyOf(std::string_view driver);

// The drivers the driver manager knows, by name, with the library file of each where it says
// (empty where it does not). Empty when none is installed.
struct InstalledOdbcDriver {
    std::string name;
    std::string library;
};
std::vector<InstalledOdbcDriver> InstalledOdbcDrivers();

// A driver named in the settings, by name or library path, that the driver manager does not
// have: the message says so and lists the drivers that are installed.
std::string OdbcDriverMissingMessage(std::string_view driver, const std::vector<InstalledOdbcDriver>& installed);

// The family whose keywords a login uses: from the name, else from the library the driver manager
// lists for that name, else FreeTDS (the Linux build's driver, named any way a site likes).
OdbcDriverFamily ResolveOdbcDriverFamily(std::string_view driver, const std::vector<InstalledOdbcDriver>& installed);

// The connection string of a login through a driver of the given family. It holds the password:
// never show it. Throws EUniError for a value the family cannot carry, and for a tls_ca under
// verify that the family cannot take (the message says what to do instead).
std::string OdbcConnectionString(OdbcDriverFamily family, const ClientOptions& options, const LoginParams& params);

}  // namespace korvalo
