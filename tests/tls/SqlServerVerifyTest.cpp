// [sqlserver] encryption = request | require | verify against TDS test servers that offer TLS
// inside PRELOGIN with the test authority's certificates, through the real FreeTDS driver.
#include "base/AnsiString.h"
#include "base/Language.h"
#include "db/Client.h"
#include "db/EUniError.h"
#include "db/sqlserver/FreeTdsConfig.h"
#include "db/sqlserver/SqlServerClient.h"
#include "tds/TdsTestServer.h"
#include "tls/PrivateOdbcConfig.h"
#include "tls/TlsServers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace korvalo {
namespace {

// Checks the SQL Server client's request, require and verify modes against an in-process TDS test
// server that offers TLS with the test authority's certificates, through the FreeTDS driver. Each
// test starts a fresh server, builds a client from ClientOptions and logs in. The server's log
// lines, collected under a mutex, show how the link was encrypted or that no login record arrived.
// The fixture points TMPDIR at an empty folder of its own, so any private freetds.conf a login
// writes must be gone when the login ends.
constexpr const char* kPassword = "Sql-Pw-5e27";

// The order of these values indexes the name arrays in PrintTo, so a new value needs a name there
// in the same place.
enum class Certificate { None, Trusted, OtherName, Expired };
enum class Ca { Right, Foreign, System };

// What the test server's log says of a connection that logged in.
constexpr const char* kLoginOnly = "the login record encrypted";
constexpr const char* kWhole = "the whole connection encrypted";
// The part of each refusal's sentence that says which check failed.
constexpr const char* kNoEncryption = "offers no encryption, but [sqlserver] encryption = verify";
constexpr const char* kChain = "the chain check failed";
constexpr const char* kName = "is not issued for the name '127.0.0.1': the name check failed";
constexpr const char* kDates = "has expired: the date check failed";

// Each row of kCases sets exactly one of link and refusal, and the test picks its branch by
// whether link is null.
struct Case {
    Certificate certificate;
    SqlEncryption encryption;
    Ca ca;
    const char* link;     // the server's word for the link after the login; nullptr: refused
    const char* refusal;  // for a refused login: what its message says
};

// Found by gtest's PrintToString for SCOPED_TRACE, so a failing case names its certificate, mode
// and CA. A mode missing from kSqlEncryptionWords prints as an empty word.
void PrintTo(const Case& c, std::ostream* os) {
    static constexpr const char* kCertificates[] = {"no TLS", "trusted", "other name", "expired"};
    static constexpr const char* kCas[] = {"right CA", "foreign CA", "system CAs"};
    std::string_view mode;
    for (const SqlEncryptionWord& w : kSqlEncryptionWords) {
        if (w.mode == c.encryption) mode = w.word;
    }
    *os << kCertificates[static_cast<int>(c.certificate)] << ", encryption = " << mode << ", "
        << kCas[static_cast<int>(c.ca)];
}

using E = SqlEncryption;
// Only verify checks the certificate. Request and require connect even with a foreign CA, an
// expired certificate or another name: request encrypts just the login record, and require
// encrypts the whole link. With verify, each bad certificate or CA fails at its own check, and a
// server without TLS is refused rather than used in clear.
constexpr Case kCases[] = {
    //  certificate              encryption   ca           link        refusal
    {Certificate::Trusted,   E::Verify,   Ca::Right,   kWhole,     nullptr},
    {Certificate::Trusted,   E::Verify,   Ca::Foreign, nullptr,    kChain},
    {Certificate::Trusted,   E::Verify,   Ca::System,  nullptr,    kChain},
    {Certificate::OtherName, E::Verify,   Ca::Right,   nullptr,    kName},
    {Certificate::Expired,   E::Verify,   Ca::Right,   nullptr,    kDates},
    {Certificate::None,      E::Verify,   Ca::Right,   nullptr,    kNoEncryption},
    {Certificate::Trusted,   E::Request,  Ca::Foreign, kLoginOnly, nullptr},
    {Certificate::Trusted,   E::Require,  Ca::Foreign, kWhole,     nullptr},
    {Certificate::Expired,   E::Require,  Ca::Right,   kWhole,     nullptr},
    {Certificate::OtherName, E::Request,  Ca::Right,   kLoginOnly, nullptr},
};

// Counts the rows of a result.
class RowCount : public RowSink {
public:
    // Raised once per EndRow, so after a SELECT it holds the number of rows delivered; every
    // column value is ignored.
    int rows = 0;
    void Columns(std::span<const ColumnInfo>) override {}
    void Null(std::size_t) override {}
    void Integer(std::size_t, std::int64_t) override {}
    void Double(std::size_t, double) override {}
    void Boolean(std::size_t, bool) override {}
    void Text(std::size_t, std::string_view) override {}
    void Wide(std::size_t, std::u16string_view) override {}
    void EndRow() override { ++rows; }
};

class SqlServerVerifyTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetAnsiCodePage(1254);
        SetLanguage(Language::English);
        // Called before TMPDIR changes, so the shared certificate folder lands in the usual
        // temporary folder rather than in tmp_, which must stay empty and is removed in TearDown.
        certificates();  // made once, in the usual temporary folder
        // The login's private freetds.conf goes here, so that the test sees it go again.
        std::string pattern = (std::filesystem::temp_directory_path() / "korvalo-verify-tmp-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so pattern then holds the folder's real name.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        tmp_ = pattern;
        // Kept so TearDown can restore the caller's TMPDIR; a variable that was unset is unset
        // again.
        if (const char* old = std::getenv("TMPDIR")) oldTmp_ = old;
        ::setenv("TMPDIR", tmp_.c_str(), 1);
    }
    void TearDown() override {
        if (oldTmp_.empty()) ::unsetenv("TMPDIR");
        else ::setenv("TMPDIR", oldTmp_.c_str(), 1);
        std::error_code ignored;
        std::filesystem::remove_all(tmp_, ignored);
        SetLanguage(Language::Turkish);
    }

    static const test::TestCertificates& certificates() { return test::TlsServers::Get().certificates(); }

    // A server presenting the certificate, with one table of three rows.
    std::unique_ptr<tds::TdsTestServer> server(Certificate certificate) {
        tds::Fixture fixture;
        fixture.addDatabase("pos").addTable("t", {{"id", "int"}}).addRows({{"1"}, {"2"}, {"3"}});
        auto s = std::make_unique<tds::TdsTestServer>(std::move(fixture), "sa", kPassword);
        // Certificate::None maps to no files, so setTls is never called and the server offers no
        // encryption.
        const test::CertificateFiles* files = certificate == Certificate::Trusted     ? &certificates().trusted()
                                              : certificate == Certificate::OtherName ? &certificates().otherName()
                                              : certificate == Certificate::Expired   ? &certificates().expired()
                                                                                      : nullptr;
        if (files) s->setTls(files->certificate.string(), files->key.string());
        // The server may call this from its own thread while the test reads the log, hence the
        // lock. The lambda holds this, so each server must be destroyed before the fixture, as the
        // tests' locals are.
        s->setLog([this](std::string_view line) {
            std::lock_guard lock(logMutex_);
            log_.emplace_back(line);
        });
        s->start();
        return s;
    }

    static std::string caFor(Ca ca) {
        switch (ca) {
            case Ca::Right: return certificates().ca().string();
            case Ca::Foreign: return certificates().foreignCa().string();
            // An empty CA path leaves the choice to the system's authorities, none of which signed
            // the test certificates, so verify fails the chain check.
            case Ca::System: return {};
        }
        // Reached only for a value outside the enum.
        return {};
    }

    static std::unique_ptr<Client> client(SqlEncryption encryption, const std::string& ca) {
        ClientOptions o;
        o.odbcDriver = test::kTdsDriverPath;
        o.sqlEncryption = encryption;
        o.sqlTlsCa = ca;
        // The timing check in the main test expects a refusal well inside twice this limit.
        o.loginTimeoutSeconds = 5;
        return MakeSqlServerClient(o);
    }

    static LoginParams login(const tds::TdsTestServer& s, std::string host = "127.0.0.1") {
        LoginParams params;
        params.server = std::move(host);
        params.port = s.port();
        params.database = "pos";
        params.username = "sa";
        params.password = kPassword;
        return params;
    }

    // The log lines that contain `part`, cleared with clearLog().
    std::vector<std::string> logged(std::string_view part) {
        std::lock_guard lock(logMutex_);
        std::vector<std::string> found;
        for (const std::string& line : log_) {
            if (line.find(part) != std::string::npos) found.push_back(line);
        }
        return found;
    }
    void clearLog() {
        std::lock_guard lock(logMutex_);
        log_.clear();
    }

    // Returns the caught error. If the login succeeds, it records a test failure and hands back an
    // empty error, so the caller's checks on the message also fail but the test goes on.
    static EUniError loginError(Client& c, const LoginParams& params) {
        try {
            c.Login(params);
        } catch (const EUniError& e) {
            return e;
        }
        ADD_FAILURE() << "the login was accepted";
        return EUniError("");
    }

    test::PrivateOdbcConfig odbc_;
    std::filesystem::path tmp_;
    std::string oldTmp_;
    std::mutex logMutex_;
    std::vector<std::string> log_;
};

TEST_F(SqlServerVerifyTest, EveryModeAgainstEveryCertificateConnectsOrSaysWhichCheckFailed) {
    // The login must leave this variable as it found it; each case compares against this value at
    // its end.
    const std::string testsOwnConfig = std::getenv("FREETDSCONF");
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::PrintToString(c));
        // Cleared per case so the log counts, and the absence of a login record, refer to this
        // case's server only.
        clearLog();
        auto tds = server(c.certificate);
        auto sql = client(c.encryption, caFor(c.ca));
        const auto started = std::chrono::steady_clock::now();
        if (c.link) {
            ASSERT_NO_THROW(sql->Login(login(*tds)));
            // Exactly one connection reported with that kind of link.
            EXPECT_EQ(logged(c.link).size(), 1u);
            // Batches and rows travel over the link as negotiated.
            RowCount count;
            sql->Select("SELECT id FROM t", {}, count);
            EXPECT_EQ(count.rows, 3);
        } else {
            const EUniError e = loginError(*sql, login(*tds));
            // Every refusal carries the same error code 20002, whichever check failed.
            EXPECT_EQ(e.ErrorCode(), 20002);
            EXPECT_NE(e.Message().find(c.refusal), std::string::npos) << e.Message();
            // The refusal sentence ends the first line, and the driver's own message follows after
            // the newline.
            EXPECT_NE(e.Message().find(". The password was not sent.\n[FreeTDS][SQL Server]"), std::string::npos)
                << e.Message();
            // The test server logs every login record it receives; the one with the password never came.
            EXPECT_TRUE(logged("login user=").empty());
            // A refusal before the login record must come promptly, not after the five-second
            // login timeout has run out twice.
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        }
        // The login's own freetds.conf is gone, and FreeTDS's variable is as it was.
        EXPECT_TRUE(std::filesystem::is_empty(tmp_));
        EXPECT_EQ(std::getenv("FREETDSCONF"), testsOwnConfig);
    }
}

TEST_F(SqlServerVerifyTest, AWrongPasswordOverAVerifiedLinkIsTheServersRefusal) {
    auto tds = server(Certificate::Trusted);
    auto sql = client(SqlEncryption::Verify, caFor(Ca::Right));
    LoginParams params = login(*tds);
    params.password = "Wrong-Pw-0b91";
    const EUniError e = loginError(*sql, params);
    // 18456 comes from the server's own refusal. The single whole-link log line shows the
    // certificate passed verify before the password was checked.
    EXPECT_EQ(e.ErrorCode(), 18456);
    EXPECT_EQ(logged(kWhole).size(), 1u);
}

TEST_F(SqlServerVerifyTest, TheNameCheckUsesTheHostAsAddressed) {
    // The trusted certificate names localhost as well as 127.0.0.1; the other one names neither.
    auto trusted = server(Certificate::Trusted);
    // localhost is matched against the trusted certificate's DNS name, so the check uses the host
    // string as given, not only its address.
    EXPECT_NO_THROW(client(SqlEncryption::Verify, caFor(Ca::Right))->Login(login(*trusted, "localhost")));
    auto other = server(Certificate::OtherName);
    const EUniError e = loginError(*client(SqlEncryption::Verify, caFor(Ca::Right)), login(*other, "localhost"));
    // The message names the host as it was addressed.
    EXPECT_NE(e.Message().find("is not issued for the name 'localhost'"), std::string::npos) << e.Message();
}

TEST_F(SqlServerVerifyTest, RefusalsSpeakTheWindowsLanguage) {
    SetLanguage(Language::Turkish);
    auto tds = server(Certificate::Expired);
    const EUniError e = loginError(*client(SqlEncryption::Verify, caFor(Ca::Right)), login(*tds));
    // Only the first line, up to the newline, is compared, so the driver's message that follows is
    // left out; the host and port appear as addressed.
    EXPECT_EQ(e.Message().substr(0, e.Message().find('\n')),
              "127.0.0.1," + std::to_string(tds->port()) +
                  " adresindeki SQL Server'ın sertifikasının süresi dolmuş: tarih denetimi geçmedi (certificate has "
                  "expired). Parola gönderilmedi.");
}

TEST_F(SqlServerVerifyTest, WhatVerifyCannotUseIsNamedBeforeAnyConnection) {
    auto tds = server(Certificate::Trusted);
    // A path beside the real CA that no step creates.
    const std::string missing = (certificates().ca().parent_path() / "missing.pem").string();
    struct Refused {
        const char* what;
        std::string host;
        std::string ca;
        std::string message;
    };
    const Refused cases[] = {
        {"unreadable CA file", "127.0.0.1", missing,
         "The certificate file to check the SQL Server's certificate with cannot be read ([sqlserver] tls_ca): " +
             missing + " (No such file or directory)"},
        // freetds.conf would end the name at "#" and take the rest as a comment.
        {"name freetds.conf cannot carry", "127.0.0.1#x", caFor(Ca::Right),
         "The SQL Server name '127.0.0.1#x' cannot be checked against its certificate: for that check FreeTDS takes "
         "only names of letters, digits, '.', '-', '_' and ':'"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.what);
        // The whole message is compared, not just a part of it.
        EXPECT_EQ(loginError(*client(SqlEncryption::Verify, c.ca), login(*tds, c.host)).Message(), c.message);
    }
    // No handshake in the server's log and no file under tmp_ show that both refusals came before
    // any connection or private freetds.conf.
    EXPECT_TRUE(logged("TLS handshake").empty());
    EXPECT_TRUE(std::filesystem::is_empty(tmp_));
}

TEST_F(SqlServerVerifyTest, ACaFileWhosePathFreeTdsConfCannotCarryStillWorks) {
    // Blanks, ";" and "#" would end or shorten the value in freetds.conf.
    const std::filesystem::path odd = std::filesystem::path(tmp_.string() + "-odd") / "my  certs; #1";
    std::filesystem::create_directories(odd);
    std::filesystem::copy_file(certificates().ca(), odd / "ca.pem");
    auto tds = server(Certificate::Trusted);
    // Works because the private freetds.conf refers to a copy named ca.pem in its own folder, as
    // the last test shows, rather than to this path.
    EXPECT_NO_THROW(client(SqlEncryption::Verify, (odd / "ca.pem").string())->Login(login(*tds)));
    EXPECT_EQ(logged(kWhole).size(), 1u);
    std::filesystem::remove_all(odd.parent_path());
}

TEST_F(SqlServerVerifyTest, TheLoginsOwnFreeTdsConfIsPrivateAndGoesAway) {
    namespace fs = std::filesystem;
    fs::path folder;
    {
        // Made directly, without a login; its folder is created under TMPDIR, which SetUp pointed
        // at tmp_.
        const VerifyingFreeTdsConfig config("pos.example", "DORVIKA", certificates().ca().string());
        const fs::path file = config.path();
        folder = file.parent_path();
        EXPECT_EQ(folder.parent_path(), tmp_);
        // The folder is open to its owner only (0700), and the file and the copied CA are owner
        // read and write only (0600).
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(fs::status(folder / "ca.pem").permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        std::ifstream in(file);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The section name and host are the server name given, and the CA is referred to by the
        // copy in the private folder.
        EXPECT_EQ(text, "[global]\n[pos.example]\n\thost = pos.example\n\tinstance = DORVIKA\n\tencryption = require\n"
                        "\tca file = " + (folder / "ca.pem").string() + "\n\tcheck certificate hostname = yes\n");
    }
    // The destructor at the end of the block removes the whole folder.
    EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace korvalo
