#include "base/Exception.h"
#include "base/Settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace korvalo {
namespace {

class SettingsFile : public ::testing::Test {
protected:
    std::string write(const std::string& text) {
        std::ofstream(path_) << text;
        return path_.string();
    }
    void TearDown() override { std::filesystem::remove(path_); }
    std::filesystem::path path_ =
        std::filesystem::temp_directory_path() / ("korvalo-settings-" + std::to_string(::getpid()) + ".ini");
};

TEST_F(SettingsFile, MissingFileGivesDefaults) {
    const Settings s = Settings::Load("/nonexistent/korvalo.ini");
    EXPECT_EQ(s.lanAddress, "127.0.0.1");
    EXPECT_EQ(s.mysqlPassword, "tavmek482");
    EXPECT_EQ(s.ansiCodePage, 1254);
}

TEST_F(SettingsFile, ReadsEveryKey) {
    const Settings s = Settings::Load(write(
        "; site\n[connections]\nlan_address = 10.0.0.5\n[sqlserver]\npassword=s3cret\n"
        "odbc_driver=FreeTDS\n[mysql]\npassword = p\ncharset=utf8mb4\n[text]\nansi_code_page=1252\n"));
    EXPECT_EQ(s.lanAddress, "10.0.0.5");
    EXPECT_EQ(s.sqlServerPassword, "s3cret");
    EXPECT_EQ(s.odbcDriver, "FreeTDS");
    EXPECT_EQ(s.mysqlPassword, "p");
    EXPECT_EQ(s.mysqlCharset, "utf8mb4");
    EXPECT_EQ(s.ansiCodePage, 1252);
}

TEST_F(SettingsFile, MalformedFileIsReportedWithoutItsSecrets) {
    for (const char* text : {"[sqlserver]\npassword=hunter2\nnonsense\n", "[text]\nansi_code_page=437\n",
                             "[sqlserver\n", "[x]\nkey=1\n"}) {
        SCOPED_TRACE(text);
        try {
            Settings::Load(write(text));
            FAIL() << "accepted";
        } catch (const Exception& e) {
            EXPECT_NE(e.Message().find("line"), std::string::npos);
            EXPECT_EQ(e.Message().find("hunter2"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace korvalo
