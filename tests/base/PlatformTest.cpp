// What the platform seam promises, on whichever system the tests run: a user folder with Turkish
// letters in its name, files only their user can read, and the warning about a settings file that
// others can read.

#include "base/Exception.h"
#include "base/Language.h"
#include "base/Platform.h"
#include "base/Settings.h"

#include <gtest/gtest.h>

#include <csignal>

#include <fstream>
#include <random>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#endif

namespace korvalo {
namespace {

// A folder of the test's own under the temporary folder, named as a Turkish user's folder is.
class TurkishFolder : public ::testing::Test {
protected:
    // The random number lets concurrent runs, or folders left by an earlier run, use different
    // names. folder_ keeps the path as UTF-8 text, and every file access below goes back through
    // PathOf.
    void SetUp() override {
        folder_ = platform::Utf8Of(std::filesystem::temp_directory_path() /
                                   platform::PathOf("G\xC3\xBCl\xC5\x9F" "en-" + std::to_string(std::random_device()())));
        std::filesystem::create_directories(platform::PathOf(folder_));
    }
    // remove_all also takes whatever a test made inside the folder, the nested Korvalo folder
    // included.
    void TearDown() override { std::filesystem::remove_all(platform::PathOf(folder_)); }

    std::string file(std::string_view name) const { return platform::JoinPath(folder_, name); }
    // Binary mode in both helpers keeps bytes exactly as written, with no CR LF translation on
    // Windows. A file that cannot be opened reads back as an empty string.
    void write(const std::string& path, const std::string& text) const {
        std::ofstream(platform::PathOf(path), std::ios::binary) << text;
    }
    static std::string read(const std::string& path) {
        std::ifstream in(platform::PathOf(path), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string folder_;
};

TEST_F(TurkishFolder, SettingsAndTheRunHistoryLiveThere) {
    const std::string ini = file("korvalo.ini");
    const std::string runs = file("\xC3\xA7" "al\xC4\xB1\xC5\x9Fmalar.jsonl");  // çalışmalar
    // The ini names the runs log by its non-ASCII path, so Load must carry that path through
    // unchanged.
    write(ini, "[mysql]\nuser = G\xC3\xBCl\xC5\x9F" "en\n[log]\nruns = " + runs + "\n");
    EXPECT_NO_THROW(Settings::RequireFile(ini));
    const Settings settings = Settings::Load(ini);
    EXPECT_EQ(settings.path, ini);
    EXPECT_EQ(settings.mysqlUser, "G\xC3\xBCl\xC5\x9F" "en");
    EXPECT_EQ(settings.runsLog, runs);

    ASSERT_TRUE(platform::AppendPrivately(runs, "{\"run\":1}\n"));
    ASSERT_TRUE(platform::AppendPrivately(runs, "{\"run\":2}\n"));
    EXPECT_EQ(read(runs), "{\"run\":1}\n{\"run\":2}\n");
    // Each line is 10 bytes long, so 20 shows that the second call appended to the file rather
    // than replacing it.
    EXPECT_EQ(platform::FileSize(runs), 20u);
    EXPECT_FALSE(platform::OthersMayRead(runs)) << "the history is this user's alone";

    // A history in a folder not made yet: the folders come with it, also this user's alone.
    const std::string deeper = platform::JoinPath(file("Korvalo"), "runs.jsonl");
    // The Korvalo folder does not exist yet, so AppendPrivately must create it before writing.
    ASSERT_TRUE(platform::AppendPrivately(deeper, "x\n"));
    EXPECT_FALSE(platform::OthersMayRead(deeper));

    // The C stdio route must also accept a UTF-8 name.
    std::FILE* json = platform::OpenFile(file("\xC3\xB6zet.json"), "w");  // özet
    ASSERT_NE(json, nullptr);
    std::fclose(json);
}

TEST_F(TurkishFolder, APrivateFolderIsThisUsersAloneAndGoesWithItsObject) {
    std::string path;
    {
        // The inner block ends the object's life, so the check after the block shows the folder
        // went with it.
        const platform::PrivateFolder folder("korvalo-test");
        path = folder.path();
        const std::string inside = platform::JoinPath(path, "ca.pem");
        platform::WritePrivateFile(inside, "pem");
        EXPECT_EQ(read(inside), "pem");
        EXPECT_FALSE(platform::OthersMayRead(inside));
        // The second write to the same path must throw Exception and leave "pem" in place.
        EXPECT_THROW(platform::WritePrivateFile(inside, "again"), Exception) << "an existing file is never written over";
    }
    EXPECT_FALSE(std::filesystem::exists(platform::PathOf(path)));
}

// What lets others read a file: Linux's mode bits, Windows' access list.
void letOthersRead(const std::string& path, bool others) {
#ifdef _WIN32
    HANDLE token = nullptr;
    // The first GetTokenInformation call only learns the size of the TokenUser record; the second
    // fills the buffer. The user's SID is then turned into text for the SDDL string.
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    GetTokenInformation(token, TokenUser, user.data(), size, &size);
    CloseHandle(token);
    wchar_t* sid = nullptr;
    ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid);
    // The user alone, or the user and everyone (WD: Everyone).
    const std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid) + L")" + (others ? L"(A;;FR;;;WD)" : L"");
    LocalFree(sid);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr));
    const BOOL set = SetFileSecurityW(platform::PathOf(path).c_str(), DACL_SECURITY_INFORMATION, descriptor);
    LocalFree(descriptor);
    ASSERT_TRUE(set);
#else
    using std::filesystem::perms;
    // Owner read and write only, or those plus group and others read, which makes OthersMayRead
    // true.
    std::filesystem::permissions(path, others ? perms::owner_read | perms::owner_write | perms::group_read | perms::others_read
                                              : perms::owner_read | perms::owner_write);
#endif
}

TEST_F(TurkishFolder, APasswordThatOthersMayReadIsWarnedAbout) {
    const std::string ini = file("korvalo.ini");
    write(ini, "[mysql]\npassword = s3cret\n");
    Settings settings = Settings::Load(ini);
    // The flag is set by Load because the file holds mysql.password; without it no warning would
    // ever be given.
    ASSERT_TRUE(settings.fileHoldsPassword);

    letOthersRead(ini, false);
    EXPECT_EQ(PermissionWarning(settings), "");
    letOthersRead(ini, true);
    // English is set only to compare the fixed text, then switched back to Turkish, which the
    // tests after this one see.
    SetLanguage(Language::English);
    const std::string warning = PermissionWarning(settings);
    SetLanguage(Language::Turkish);
    EXPECT_EQ(warning, "The settings file " + ini + " holds a password and other users can read it. To make it "
                       "readable by you alone: " + platform::OwnerOnlyCommand(ini));
    EXPECT_EQ(warning.find("s3cret"), std::string::npos);

    // Without a password nobody is warned, whoever may read the file.
    write(ini, "[mysql]\nuser = shop\n");
    // Reloaded because fileHoldsPassword is decided at Load; the old Settings would still claim a
    // password.
    settings = Settings::Load(ini);
    EXPECT_EQ(PermissionWarning(settings), "");
}

TEST(Platform, PathsInTheSettingsFileStartWhereAPersonExpects) {
    // A leading ~ expands to HomeFolder, while an absolute path passes through unchanged.
    EXPECT_EQ(platform::ExpandPath("~/runs.jsonl"), platform::HomeFolder() + "/runs.jsonl");
    EXPECT_EQ(platform::ExpandPath("/var/log/korvalo.jsonl"), "/var/log/korvalo.jsonl");
    EXPECT_EQ(Settings::DefaultPath().substr(0, platform::SettingsFolder().size()), platform::SettingsFolder());
    EXPECT_EQ(Settings::DefaultRunsLog(), platform::JoinPath(platform::StateFolder(), "runs.jsonl"));
#ifdef _WIN32
    // A variable with a known value makes the expansion of %NAME% checkable.
    platform::SetEnvironment("KORVALO_TEST_FOLDER", "C:\\Korvalo");
    EXPECT_EQ(platform::ExpandPath("%KORVALO_TEST_FOLDER%\\runs.jsonl"), "C:\\Korvalo\\runs.jsonl");
    EXPECT_EQ(platform::JoinPath(platform::Environment("APPDATA").value_or("?"), "Korvalo"), platform::SettingsFolder());
    EXPECT_EQ(platform::JoinPath(platform::Environment("LOCALAPPDATA").value_or("?"), "Korvalo"), platform::StateFolder());
#endif
}

// korvalo-transfer's help and messages name what a person types or sees on this system's console.
TEST(Platform, TheConsolesWordsAreThisSystems) {
    const std::string settingsFile = platform::JoinPath(platform::SettingsFolder(), "korvalo.ini");
#ifdef _WIN32
    EXPECT_EQ(platform::StopRequestName(SIGINT), "Ctrl-C");
    EXPECT_EQ(platform::StopRequestName(SIGTERM), "Ctrl-Break");
    EXPECT_EQ(platform::VariableReference("KORVALO_SETTINGS"), "%KORVALO_SETTINGS%");
    // Windows shows the variable form followed by the resolved path in parentheses; other systems
    // show only the path.
    EXPECT_EQ(platform::DefaultSettingsFileText(), "%APPDATA%\\Korvalo\\korvalo.ini (" + settingsFile + ")");
#else
    EXPECT_EQ(platform::StopRequestName(SIGINT), "SIGINT");
    EXPECT_EQ(platform::StopRequestName(SIGTERM), "SIGTERM");
    EXPECT_EQ(platform::VariableReference("KORVALO_SETTINGS"), "$KORVALO_SETTINGS");
    EXPECT_EQ(platform::DefaultSettingsFileText(), settingsFile);
#endif
}

}  // namespace
}  // namespace korvalo
