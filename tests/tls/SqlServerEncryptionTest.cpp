// [sqlserver] encryption against the TDS test server, which answers the pre-login's encryption
// question with "not supported", as a SQL Server without a certificate does.
#include "base/AnsiString.h"
#include "base/Language.h"
#include "db/Client.h"
#include "db/EUniError.h"
#include "db/sqlserver/SqlServerClient.h"
#include "tds/TdsTestServer.h"
#include "tls/PrivateOdbcConfig.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace korvalo {
namespace {

// The sa password the TDS test server accepts. Every client here logs in with it.
constexpr const char* kPassword = "Sql-Pw-93be";

class SqlServerEncryptionTest : public ::testing::Test {
protected:
    // The log callback appends under logMutex_, and logins() reads under the same mutex, so the
    // server can log while a test reads. English is set so that the messages compared below are
    // the English ones.
    void SetUp() override {
        SetAnsiCodePage(1254);
        SetLanguage(Language::English);
        server_.setLog([this](std::string_view line) {
            std::lock_guard lock(logMutex_);
            log_.emplace_back(line);
        });
        server_.start();
    }
    // The server is stopped and the language returned to Turkish, which other tests expect at
    // start.
    void TearDown() override {
        server_.stop();
        SetLanguage(Language::Turkish);
    }

    LoginParams login() const {
        LoginParams params;
        params.server = "127.0.0.1";
        params.port = server_.port();
        params.username = "sa";
        params.password = kPassword;
        return params;
    }

    // The login timeout is 5 seconds, so a refused or dead link fails quickly.
    static ClientOptions options(SqlEncryption encryption) {
        ClientOptions o;
        o.odbcDriver = test::kTdsDriverPath;
        o.sqlEncryption = encryption;
        o.loginTimeoutSeconds = 5;
        return o;
    }

    // Keeps only the log lines for login records the server received. Their count shows whether a
    // password ever reached it.
    std::vector<std::string> logins() {
        std::lock_guard lock(logMutex_);
        std::vector<std::string> found;
        for (const std::string& line : log_) {
            if (line.find("login user=") != std::string::npos) found.push_back(line);
        }
        return found;
    }

    // Members are built in declaration order, so the private ODBC configuration exists before the
    // server and every client of the test.
    test::PrivateOdbcConfig odbc_;
    tds::TdsTestServer server_{tds::Fixture{}, "sa", kPassword};
    std::mutex logMutex_;
    std::vector<std::string> log_;
};

// Request and Require each appear as an Encryption keyword in the connection string.
TEST_F(SqlServerEncryptionTest, TheSettingChoosesTheConnectionStringsEncryption) {
    EXPECT_NE(SqlServerConnectionString(options(SqlEncryption::Request), login()).find(";Encryption=request"),
              std::string::npos);
    EXPECT_NE(SqlServerConnectionString(options(SqlEncryption::Require), login()).find(";Encryption=require"),
              std::string::npos);
    // Under verify the driver reads the login's own freetds.conf section, named after the host.
    const std::string verify = SqlServerConnectionString(options(SqlEncryption::Verify), login());
    EXPECT_NE(verify.find(";Servername=127.0.0.1;Port="), std::string::npos) << verify;
    EXPECT_EQ(verify.find(";Server="), std::string::npos) << verify;
    EXPECT_NE(verify.find(";Encryption=require"), std::string::npos) << verify;
    // A named instance is found through its section's instance line, not the Servername.
    LoginParams named = login();
    // With pos\DORVIKA the Servername is only pos, followed directly by UID. The instance part
    // does not appear in it.
    named.server = "pos\\DORVIKA";
    const std::string instance = SqlServerConnectionString(options(SqlEncryption::Verify), named);
    EXPECT_NE(instance.find(";Servername=pos;UID="), std::string::npos) << instance;
}

// Request still connects to the server that offers no encryption, and exactly one login record
// arrives.
TEST_F(SqlServerEncryptionTest, RequestReachesAServerWithoutEncryption) {
    auto client = MakeSqlServerClient(options(SqlEncryption::Request));
    ASSERT_NO_THROW(client->Login(login()));
    EXPECT_EQ(logins().size(), 1u);
}

// Require must fail at the pre-login: the message names the address and the setting and says the
// password was not sent, followed by the driver's own lines, with error code 20002.
TEST_F(SqlServerEncryptionTest, RequireRefusesAServerWithoutEncryptionBeforeTheLogin) {
    auto client = MakeSqlServerClient(options(SqlEncryption::Require));
    try {
        client->Login(login());
        FAIL() << "the login was accepted";
    } catch (const EUniError& e) {
        EXPECT_EQ(e.Message(), "The link to the SQL Server at 127.0.0.1," + std::to_string(server_.port()) +
                                   " could not be encrypted, but [sqlserver] encryption = require in the settings asks "
                                   "for it: the server offers no encryption, or the encrypted handshake failed. The "
                                   "password was not sent.\n"
                                   "[FreeTDS][SQL Server]Adaptive Server connection failed\n"
                                   "[FreeTDS][SQL Server]Unable to connect to data source");
        EXPECT_EQ(e.ErrorCode(), 20002);
    }
    // The test server logs every login record it receives; the one with the password never came.
    EXPECT_TRUE(logins().empty()) << logins().front();
}

// Only the first line, the program's own Turkish sentence, is compared. The driver lines after it
// stay as the driver wrote them.
TEST_F(SqlServerEncryptionTest, RequireInTheWindowsLanguage) {
    SetLanguage(Language::Turkish);
    auto client = MakeSqlServerClient(options(SqlEncryption::Require));
    try {
        client->Login(login());
        FAIL() << "the login was accepted";
    } catch (const EUniError& e) {
        EXPECT_EQ(e.Message().substr(0, e.Message().find('\n')),
                  "127.0.0.1," + std::to_string(server_.port()) +
                      " adresindeki SQL Server ile bağlantı şifrelenemedi, ama ayarlardaki [sqlserver] encryption = "
                      "require bunu istiyor: sunucu şifreleme sunmuyor ya da şifreli el sıkışma başarısız oldu. Parola "
                      "gönderilmedi.");
    }
}

// A server is started and stopped again to get a port that nothing listens on. Connecting there
// gives code 20009 and a message with no word of the encryption setting.
TEST_F(SqlServerEncryptionTest, RequireKeepsTheServersOwnRefusalsAsTheyAre) {
    // A closed port is not an encryption matter.
    tds::TdsTestServer gone(tds::Fixture{}, "sa", kPassword);
    gone.start();
    const std::uint16_t closedPort = gone.port();
    gone.stop();
    auto client = MakeSqlServerClient(options(SqlEncryption::Require));
    LoginParams params = login();
    params.port = closedPort;
    try {
        client->Login(params);
        FAIL() << "the login was accepted";
    } catch (const EUniError& e) {
        EXPECT_EQ(e.ErrorCode(), 20009);
        EXPECT_EQ(e.Message().find("[sqlserver] encryption"), std::string::npos) << e.Message();
    }
}

}  // namespace
}  // namespace korvalo
