// Every [mysql] tls mode against real MariaDB servers: one without TLS, and one for each of the
// test authority's certificates, checked with the right authority, a foreign one and the system's.
#include "base/AnsiString.h"
#include "base/Language.h"
#include "db/Client.h"
#include "db/EUniError.h"
#include "tls/TlsServers.h"

#include <gtest/gtest.h>

#include <errmsg.h>

#include <functional>
#include <ostream>
#include <string>

namespace korvalo {
namespace {

using test::MariaDbServer;
using test::TlsServers;

// Plain offers no TLS; the other three present certificates from the test authority that differ as
// their printed names below say.
enum class Server { Plain, Trusted, OtherName, Expired };
// The authority file the client is given; System gives none at all, since caFor returns an empty
// path for it.
enum class Ca { Right, Foreign, System };

// Readable names for SCOPED_TRACE and PrintTo; each '?' fallback is reached only by a value
// outside its enumeration.
const char* name(Server s) {
    switch (s) {
        case Server::Plain: return "plain server";
        case Server::Trusted: return "trusted certificate";
        case Server::OtherName: return "certificate for another name";
        case Server::Expired: return "expired certificate";
    }
    return "?";
}

std::string name(MySqlTls t) { return std::string(MySqlTlsName(t)); }

const char* name(Ca c) {
    switch (c) {
        case Ca::Right: return "right CA";
        case Ca::Foreign: return "foreign CA";
        case Ca::System: return "system CAs";
    }
    return "?";
}

// Maps a Server value to the matching server of TlsServers::Get(); the return after the switch
// serves only out-of-range values.
MariaDbServer& serverFor(Server s) {
    TlsServers& servers = TlsServers::Get();
    switch (s) {
        case Server::Plain: return servers.plain();
        case Server::Trusted: return servers.trusted();
        case Server::OtherName: return servers.otherName();
        case Server::Expired: return servers.expired();
    }
    return servers.plain();
}

// Returns the authority file's path as text; for Ca::System it returns an empty string, which
// client() passes on unchanged as mysqlTlsCa.
std::string caFor(Ca c) {
    switch (c) {
        case Ca::Right: return TlsServers::Get().certificates().ca().string();
        case Ca::Foreign: return TlsServers::Get().certificates().foreignCa().string();
        case Ca::System: return {};
    }
    return {};
}

// Expected LinkDescription texts after a successful login; the first test also checks that the
// server's Ssl_version is empty for kPlain and TLSv1.3 for the other two.
constexpr const char* kPlain = "not encrypted";
constexpr const char* kUnverified = "TLS 1.3, not verified";
constexpr const char* kVerified = "TLS 1.3, verified";
// The part of each refusal's sentence that says which check failed.
constexpr const char* kNoTls = "does not offer TLS";
constexpr const char* kChain = "the chain check failed";
constexpr const char* kName = "the name check failed";
constexpr const char* kDates = "has expired: the date check failed";

// One row of the table below: server, tls mode and authority as input, and either a link text or a
// refusal fragment as the expected outcome, never both.
struct Case {
    Server server;
    MySqlTls tls;
    Ca ca;
    const char* link;     // what LinkDescription says after the login; nullptr: the login fails
    const char* refusal;  // for a failing login: what its message says
};

// gtest calls this overload to print a Case, both in failure output and in the PrintToString text
// that SCOPED_TRACE shows.
void PrintTo(const Case& c, std::ostream* os) {
    *os << name(c.server) << ", tls = " << name(c.tls) << ", " << name(c.ca);
}

using T = MySqlTls;
// Off, Preferred and Required never check the certificate, so against a TLS server they connect
// unverified whatever the authority. VerifyCa checks chain and dates, and VerifyIdentity also the
// name, which is why the other-name server passes VerifyCa with the right authority but fails
// VerifyIdentity. Against the plain server every mode from Required on is refused with kNoTls,
// whatever the authority.
constexpr Case kCases[] = {
    //  server             tls                 ca           link          refusal
    {Server::Plain,     T::Off,             Ca::Right,   kPlain,       nullptr},
    {Server::Plain,     T::Preferred,       Ca::Right,   kPlain,       nullptr},
    {Server::Plain,     T::Required,        Ca::Right,   nullptr,      kNoTls},
    {Server::Plain,     T::VerifyCa,        Ca::Right,   nullptr,      kNoTls},
    {Server::Plain,     T::VerifyCa,        Ca::Foreign, nullptr,      kNoTls},
    {Server::Plain,     T::VerifyCa,        Ca::System,  nullptr,      kNoTls},
    {Server::Plain,     T::VerifyIdentity,  Ca::Right,   nullptr,      kNoTls},
    {Server::Plain,     T::VerifyIdentity,  Ca::Foreign, nullptr,      kNoTls},
    {Server::Plain,     T::VerifyIdentity,  Ca::System,  nullptr,      kNoTls},

    {Server::Trusted,   T::Off,             Ca::Right,   kPlain,       nullptr},
    {Server::Trusted,   T::Preferred,       Ca::Foreign, kUnverified,  nullptr},
    {Server::Trusted,   T::Required,        Ca::Foreign, kUnverified,  nullptr},
    {Server::Trusted,   T::VerifyCa,        Ca::Right,   kVerified,    nullptr},
    {Server::Trusted,   T::VerifyCa,        Ca::Foreign, nullptr,      kChain},
    {Server::Trusted,   T::VerifyCa,        Ca::System,  nullptr,      kChain},
    {Server::Trusted,   T::VerifyIdentity,  Ca::Right,   kVerified,    nullptr},
    {Server::Trusted,   T::VerifyIdentity,  Ca::Foreign, nullptr,      kChain},
    {Server::Trusted,   T::VerifyIdentity,  Ca::System,  nullptr,      kChain},

    {Server::OtherName, T::Off,             Ca::Right,   kPlain,       nullptr},
    {Server::OtherName, T::Preferred,       Ca::Right,   kUnverified,  nullptr},
    {Server::OtherName, T::Required,        Ca::Right,   kUnverified,  nullptr},
    {Server::OtherName, T::VerifyCa,        Ca::Right,   kVerified,    nullptr},
    {Server::OtherName, T::VerifyCa,        Ca::Foreign, nullptr,      kChain},
    {Server::OtherName, T::VerifyCa,        Ca::System,  nullptr,      kChain},
    {Server::OtherName, T::VerifyIdentity,  Ca::Right,   nullptr,      kName},
    {Server::OtherName, T::VerifyIdentity,  Ca::Foreign, nullptr,      kChain},
    {Server::OtherName, T::VerifyIdentity,  Ca::System,  nullptr,      kChain},

    {Server::Expired,   T::Off,             Ca::Right,   kPlain,       nullptr},
    {Server::Expired,   T::Preferred,       Ca::Right,   kUnverified,  nullptr},
    {Server::Expired,   T::Required,        Ca::Right,   kUnverified,  nullptr},
    {Server::Expired,   T::VerifyCa,        Ca::Right,   nullptr,      kDates},
    {Server::Expired,   T::VerifyCa,        Ca::Foreign, nullptr,      kChain},
    {Server::Expired,   T::VerifyCa,        Ca::System,  nullptr,      kChain},
    {Server::Expired,   T::VerifyIdentity,  Ca::Right,   nullptr,      kDates},
    {Server::Expired,   T::VerifyIdentity,  Ca::Foreign, nullptr,      kChain},
    {Server::Expired,   T::VerifyIdentity,  Ca::System,  nullptr,      kChain},
};

// The single text value of a one-row query.
class OneText : public RowSink {
public:
    // Every Integer or Text call overwrites it, whatever the column. So after a SHOW STATUS row of
    // name and value it holds the value, as long as the columns arrive in order; if no row
    // arrives, it stays empty.
    std::string value;
    void Columns(std::span<const ColumnInfo>) override {}
    void Null(std::size_t) override {}
    void Integer(std::size_t, std::int64_t v) override { value = std::to_string(v); }
    void Double(std::size_t, double) override {}
    void Boolean(std::size_t, bool) override {}
    void Text(std::size_t, std::string_view v) override { value = std::string(v); }
    void Wide(std::size_t, std::u16string_view) override {}
    void EndRow() override {}
};

class MySqlTlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test starts with code page 1254 and English messages, so the expected texts are
        // English; TearDown sets Turkish again afterwards.
        SetAnsiCodePage(1254);
        SetLanguage(Language::English);
    }
    void TearDown() override { SetLanguage(Language::Turkish); }

    // Each call builds a fresh, unconnected MySQL client; the 5-second login timeout limits how
    // long a stalled handshake can hold up a case.
    static std::unique_ptr<Client> client(MySqlTls tls, const std::string& ca) {
        ClientOptions options;
        options.mysqlTls = tls;
        options.mysqlTlsCa = ca;
        options.loginTimeoutSeconds = 5;
        return CreateClient("MySQL", options);
    }

    // Logs in as root at the server's own host and port; an empty password argument means the
    // server's root password, so a wrong password must be a non-empty string.
    static LoginParams login(const MariaDbServer& server, std::string password = {}) {
        LoginParams params;
        params.server = server.host();
        params.port = server.port();
        params.username = "root";
        params.password = password.empty() ? server.rootPassword() : std::move(password);
        return params;
    }

    // The error a login raises; fails the test when it raises none.
    static EUniError loginError(Client& c, const LoginParams& params) {
        try {
            c.Login(params);
        } catch (const EUniError& e) {
            return e;
        }
        // ADD_FAILURE records the failure without leaving the function, so the caller still gets
        // an EUniError, with an empty message, and goes on with its own checks.
        ADD_FAILURE() << "the login was accepted";
        return EUniError("");
    }

    // Reads one global status counter through the server's query helper; a missing row counts as
    // 0, and so does a NULL value.
    static std::uint64_t status(MariaDbServer& server, const std::string& variable) {
        const test::Rows rows = server.query("SHOW GLOBAL STATUS LIKE '" + variable + "'");
        return rows.empty() ? 0 : std::stoull(rows[0][1].value_or("0"));
    }
};

// All cases run in one test, each with its own client; SCOPED_TRACE adds the case's PrintTo text
// to every failure inside the loop.
TEST_F(MySqlTlsTest, EveryModeAgainstEveryServerConnectsOrSaysWhichCheckFailed) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::PrintToString(c));
        MariaDbServer& server = serverFor(c.server);
        auto mysql = client(c.tls, caFor(c.ca));
        if (c.link) {
            // ASSERT ends the whole test at the first case whose login fails, because the checks
            // that follow need a session.
            ASSERT_NO_THROW(mysql->Login(login(server)));
            EXPECT_EQ(mysql->LinkDescription(), c.link);
            // The server's own view of the session agrees.
            OneText version;
            mysql->Select("SHOW SESSION STATUS LIKE 'Ssl_version'", {}, version);
            // Compares the texts, not the pointers: an unencrypted session reports an empty
            // Ssl_version, and every TLS session reports TLSv1.3.
            EXPECT_EQ(version.value, c.link == std::string(kPlain) ? "" : "TLSv1.3");
            mysql->Logout();
            // Logout clears the description, just as a failed login leaves it empty in the other
            // branch.
            EXPECT_EQ(mysql->LinkDescription(), "");
        } else {
            const EUniError e = loginError(*mysql, login(server));
            // Every refusal in the table carries the client-side TLS error code, not a server
            // error number.
            EXPECT_EQ(e.ErrorCode(), CR_SSL_CONNECTION_ERROR);
            EXPECT_NE(e.Message().find(c.refusal), std::string::npos) << e.Message();
            // Connector/C's own words follow the sentence.
            EXPECT_NE(e.Message().find("(TLS/SSL error: "), std::string::npos) << e.Message();
            EXPECT_EQ(mysql->LinkDescription(), "");
        }
    }
}

// A wrong password is used on purpose: if it reached the plain server, it would raise
// Access_denied_errors.
TEST_F(MySqlTlsTest, RequiredTlsStopsAtAPlainServersGreetingBeforeTheLoginIsSent) {
    MariaDbServer& server = TlsServers::Get().plain();
    // A wrong password would be counted as a refused login if it reached the server.
    const LoginParams wrong = login(server, "Wrong-Pw-4c1d");
    for (const MySqlTls tls : {MySqlTls::Required, MySqlTls::VerifyCa, MySqlTls::VerifyIdentity}) {
        SCOPED_TRACE(name(tls));
        // Read before each mode, so that each attempt is compared with its own baseline.
        const std::uint64_t denied = status(server, "Access_denied_errors");
        auto mysql = client(tls, TlsServers::Get().certificates().ca().string());
        const EUniError e = loginError(*mysql, wrong);
        // The whole message is compared, including the port and the mode's own name, for each of
        // the three modes.
        EXPECT_EQ(e.Message(),
                  "The MySQL server at 127.0.0.1:" + std::to_string(server.port()) + " does not offer TLS, but [mysql] tls = " +
                      name(tls) +
                      " in the settings asks for it; nothing was sent to it, not even the password (TLS/SSL error: SSL is "
                      "required, but the server does not support it)");
        // The server counts a refused password before it answers, and so before the login returns.
        EXPECT_EQ(status(server, "Access_denied_errors"), denied);
    }

    // The counter does count a password that arrives.
    const std::uint64_t denied = status(server, "Access_denied_errors");
    // Preferred falls back to a plain connection on this server, so the wrong password does
    // arrive. It is refused with 1045, the server's access-denied error, and the counter rises by
    // exactly one, which shows that the unchanged counter above means something.
    auto preferred = client(MySqlTls::Preferred, {});
    EXPECT_EQ(loginError(*preferred, wrong).ErrorCode(), 1045);
    EXPECT_EQ(status(server, "Access_denied_errors"), denied + 1);
}

TEST_F(MySqlTlsTest, AWrongPasswordOverVerifiedTlsIsTheServersRefusal) {
    MariaDbServer& server = TlsServers::Get().trusted();
    auto mysql = client(MySqlTls::VerifyIdentity, TlsServers::Get().certificates().ca().string());
    const EUniError e = loginError(*mysql, login(server, "Wrong-Pw-4c1d"));
    // The verified handshake succeeds here, so the failure is the server's password refusal, 1045,
    // and not CR_SSL_CONNECTION_ERROR.
    EXPECT_EQ(e.ErrorCode(), 1045);
    EXPECT_NE(e.Message().find("Access denied for user 'root'"), std::string::npos) << e.Message();
}

TEST_F(MySqlTlsTest, RefusalsSpeakTheWindowsLanguage) {
    // Overrides the English chosen in SetUp; the sentences come out in Turkish, while
    // Connector/C's part in parentheses stays English.
    SetLanguage(Language::Turkish);
    const auto port = [](MariaDbServer& s) { return "127.0.0.1:" + std::to_string(s.port()); };
    TlsServers& servers = TlsServers::Get();
    const std::string ca = servers.certificates().ca().string();
    const std::string foreign = servers.certificates().foreignCa().string();
    struct Turkish {
        const char* what;
        MariaDbServer& server;
        MySqlTls tls;
        std::string ca;
        std::string message;
    };
    // One case for each kind of refusal: no TLS, chain, name and dates. Each message is compared
    // whole, with the port and, for the chain case, the foreign authority's path.
    const Turkish cases[] = {
        {"plain", servers.plain(), MySqlTls::Required, "",
         port(servers.plain()) + " adresindeki MySQL sunucusu TLS desteklemiyor, ama ayarlardaki [mysql] tls = required "
                                 "bunu istiyor; sunucuya hiçbir şey, parola da gönderilmedi (TLS/SSL error: SSL is "
                                 "required, but the server does not support it)"},
        {"chain", servers.trusted(), MySqlTls::VerifyCa, foreign,
         port(servers.trusted()) + " adresindeki MySQL sunucusunun sertifikası güvenilen bir sertifika yetkilisine "
                                   "([mysql] tls_ca = " + foreign + ") bağlanmıyor: zincir denetimi geçmedi (TLS/SSL "
                                   "error: self-signed certificate in certificate chain)"},
        {"name", servers.otherName(), MySqlTls::VerifyIdentity, ca,
         port(servers.otherName()) + " adresindeki MySQL sunucusunun sertifikası '127.0.0.1' adına verilmemiş: ad "
                                     "denetimi geçmedi (TLS/SSL error: Validation of SSL server certificate failed)"},
        {"dates", servers.expired(), MySqlTls::VerifyCa, ca,
         port(servers.expired()) + " adresindeki MySQL sunucusunun sertifikasının süresi dolmuş: tarih denetimi geçmedi "
                                   "(TLS/SSL error: certificate has expired)"},
    };
    for (const Turkish& c : cases) {
        SCOPED_TRACE(c.what);
        auto mysql = client(c.tls, c.ca);
        EXPECT_EQ(loginError(*mysql, login(c.server)).Message(), c.message);
    }
}

TEST_F(MySqlTlsTest, AnUnreadableCaFileIsNamedBeforeAnyConnection) {
    // A file beside the real authority file that does not exist, so the directory is valid and
    // only the file itself is missing.
    const std::string missing = (TlsServers::Get().certificates().ca().parent_path() / "missing.pem").string();
    auto mysql = client(MySqlTls::VerifyCa, missing);
    const EUniError e = loginError(*mysql, login(TlsServers::Get().trusted()));
    // The same error code as the TLS refusals, but the message names the tls_ca setting and the
    // path, with the system's reason in parentheses.
    EXPECT_EQ(e.ErrorCode(), CR_SSL_CONNECTION_ERROR);
    EXPECT_EQ(e.Message(), "The certificate file to check the MySQL server's certificate with cannot be read "
                           "([mysql] tls_ca): " + missing + " (No such file or directory)");
}

}  // namespace
}  // namespace korvalo
