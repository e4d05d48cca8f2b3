// The example settings file that the package installs (packaging/korvalo.ini) lists every key with
// its default, commented out. Taking the semicolons off must give a file that loads and changes
// nothing, so that the example can neither name a key the programs refuse nor promise a default
// they do not have.

#include "base/Platform.h"
#include "base/Settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <unistd.h>

namespace korvalo {
namespace {

struct UncommentedExample {
    std::string text;           // the example with every key line switched on
    std::set<std::string> keys; // "section.key" of each of those lines
};

UncommentedExample Uncomment(const std::string& path)
{
    std::ifstream in(path);
    EXPECT_TRUE(in) << "cannot read " << path;
    // A key line is ";key = value"; prose comments never start with a bare word and "=".
    const std::regex keyLine(R"(^;([a-z_]+)\s*=(.*)$)");
    const std::regex sectionLine(R"(^\[([a-z_]+)\]\s*$)");
    UncommentedExample out;
    std::string section;
    std::string line;
    std::smatch match;
    while (std::getline(in, line)) {
        if (std::regex_match(line, match, sectionLine)) {
            section = match[1];
        } else if (std::regex_match(line, match, keyLine)) {
            out.keys.insert(section + "." + match[1].str());
            line.erase(0, 1);
        }
        out.text += line + "\n";
    }
    return out;
}

class ExampleSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The environment's passwords and folders would stand in for the file's values.
        platform::SetEnvironment("KORVALO_SQLSERVER_PASSWORD", "");
        platform::SetEnvironment("KORVALO_MYSQL_PASSWORD", "");
        platform::SetEnvironment("KORVALO_SMTP_PASSWORD", "");
        platform::SetEnvironment("KORVALO_TELEGRAM_BOT_TOKEN", "");
        platform::SetEnvironment("XDG_STATE_HOME", "");
        platform::SetEnvironment("HOME", "/home/operator");
    }
    void TearDown() override { std::filesystem::remove(path_); }

    std::filesystem::path path_ = std::filesystem::temp_directory_path() /
                                  ("korvalo-example-settings-" + std::to_string(::getpid()) + ".ini");
};

TEST_F(ExampleSettings, NamesEveryKey)
{
    const std::set<std::string> every = {
        "connections.lan_address", "connections.stall_timeout",
        "sqlserver.server",  "sqlserver.database", "sqlserver.password",
        "sqlserver.odbc_driver", "sqlserver.encryption", "sqlserver.tls_ca",
        "mysql.server",      "mysql.database",     "mysql.user",     "mysql.port",
        "mysql.password",    "mysql.charset",      "mysql.tls",      "mysql.tls_ca",
        "mysql.lock_wait_timeout",
        "text.ansi_code_page",
        "transfer.mode",     "transfer.merge_removed", "transfer.max_removed_percent",
        "transfer.merge_preview", "transfer.full_compare_every",
        "log.runs",
        "notify.smtp_server", "notify.smtp_port", "notify.smtp_security", "notify.smtp_user",
        "notify.smtp_password", "notify.mail_from", "notify.mail_to", "notify.webhook_url",
        "notify.telegram_bot_token", "notify.telegram_chat_id", "notify.telegram_api", "notify.ping_url",
        "notify.remind_every", "notify.tls_ca",
    };
    EXPECT_EQ(Uncomment(KORVALO_EXAMPLE_SETTINGS).keys, every);
}

TEST_F(ExampleSettings, EveryKeySwitchedOnLoadsAndKeepsTheDefaults)
{
    std::ofstream(path_) << Uncomment(KORVALO_EXAMPLE_SETTINGS).text;
    const Settings loaded = Settings::Load(path_.string());
    const Settings defaults;

    EXPECT_EQ(loaded.lanAddress, defaults.lanAddress);
    EXPECT_EQ(loaded.stallTimeoutSeconds, defaults.stallTimeoutSeconds);
    EXPECT_EQ(loaded.sqlServer, defaults.sqlServer);
    EXPECT_EQ(loaded.sqlDatabase, defaults.sqlDatabase);
    EXPECT_EQ(loaded.sqlServerPassword, defaults.sqlServerPassword);
    EXPECT_EQ(loaded.odbcDriver, defaults.odbcDriver);
    EXPECT_EQ(loaded.sqlEncryption, defaults.sqlEncryption);
    EXPECT_EQ(loaded.sqlTlsCa, defaults.sqlTlsCa);
    EXPECT_EQ(loaded.mysqlServer, defaults.mysqlServer);
    EXPECT_EQ(loaded.mysqlDatabase, defaults.mysqlDatabase);
    EXPECT_EQ(loaded.mysqlUser, defaults.mysqlUser);
    EXPECT_EQ(loaded.mysqlPort, defaults.mysqlPort);
    EXPECT_EQ(loaded.mysqlPassword, defaults.mysqlPassword);
    EXPECT_EQ(loaded.mysqlCharset, defaults.mysqlCharset);
    EXPECT_EQ(loaded.mysqlTls, defaults.mysqlTls);
    EXPECT_EQ(loaded.mysqlTlsCa, defaults.mysqlTlsCa);
    EXPECT_EQ(loaded.lockWaitTimeoutSeconds, defaults.lockWaitTimeoutSeconds);
    EXPECT_EQ(loaded.ansiCodePage, defaults.ansiCodePage);
    EXPECT_EQ(loaded.transferMode, defaults.transferMode);
    EXPECT_EQ(loaded.mergeRemoved, defaults.mergeRemoved);
    EXPECT_EQ(loaded.maxRemovedPercent, defaults.maxRemovedPercent);
    EXPECT_EQ(loaded.mergePreview, defaults.mergePreview);
    const NotifySettings& n = loaded.notify;
    const NotifySettings none;
    EXPECT_EQ(n.smtpServer, none.smtpServer);
    EXPECT_EQ(n.smtpPort, none.smtpPort);
    EXPECT_EQ(n.smtpSecurity, none.smtpSecurity);
    EXPECT_EQ(n.smtpUser, none.smtpUser);
    EXPECT_EQ(n.smtpPassword, none.smtpPassword);
    EXPECT_EQ(n.mailFrom, none.mailFrom);
    EXPECT_EQ(n.mailTo, none.mailTo);
    EXPECT_EQ(n.webhookUrl, none.webhookUrl);
    EXPECT_EQ(n.telegramBotToken, none.telegramBotToken);
    EXPECT_EQ(n.telegramChatId, none.telegramChatId);
    EXPECT_EQ(n.telegramApi, none.telegramApi);
    EXPECT_EQ(n.pingUrl, none.pingUrl);
    EXPECT_EQ(n.remindEverySeconds, none.remindEverySeconds);
    EXPECT_EQ(n.tlsCa, none.tlsCa);
    EXPECT_EQ(loaded.fullCompareEverySeconds, defaults.fullCompareEverySeconds);
    // The example writes the home folder as ~, as a person would; it stands for $HOME.
    EXPECT_EQ(loaded.runsLog, Settings::DefaultRunsLog());
}

}  // namespace
}  // namespace korvalo
