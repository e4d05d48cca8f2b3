// The warning about a settings file that holds a password while other users may read it: the text
// by file mode, and the box the window shows once at start-up.
#include "app/Application.h"
#include "app/StartUp.h"
#include "base/Language.h"
#include "base/Settings.h"
#include "ui/ModalBoxCatcher.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace korvalo {
namespace {

namespace fs = std::filesystem;

// One row of the mode table: the mode chmod gives the file, whether the written file carries a
// [mysql] password line, and whether PermissionWarning must return the warning text rather than an
// empty string.
struct ModeCase {
    const char* name;
    mode_t mode;
    bool passwordInFile;
    bool warns;
};

// A warning is expected only in rows that have a password in the file and a group or other
// permission bit set. 0600 and 0400 keep the file to its owner. Without a password, even 0644 and
// 0604 stay silent.
constexpr ModeCase kModes[] = {
    //  name                                   mode    password  warns
    {"0600 with a password",                   0600,   true,     false},
    {"0400 with a password",                   0400,   true,     false},
    {"0640 with a password",                   0640,   true,     true},
    {"0644 with a password",                   0644,   true,     true},
    {"0604 with a password",                   0604,   true,     true},
    {"0660 with a password",                   0660,   true,     true},
    {"0644 without a password",                0644,   false,    false},
    {"0604 without a password",                0604,   false,    false},
};

class SettingsFile : public ::testing::Test {
protected:
    // Each test gets its own directory and a settings path inside it. Both password variables are
    // cleared first, so a value left in the environment cannot take the file's place.
    void SetUp() override {
        // The process id in the name keeps two test processes from writing the same file.
        dir_ = fs::temp_directory_path() / ("korvalo-permissions-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        path_ = (dir_ / "korvalo.ini").string();
        ::unsetenv("KORVALO_MYSQL_PASSWORD");
        ::unsetenv("KORVALO_SQLSERVER_PASSWORD");
    }
    // The language goes back to Turkish, which the window tests expect when they start without
    // setting a language.
    void TearDown() override {
        fs::remove_all(dir_);
        ::unsetenv("KORVALO_MYSQL_PASSWORD");
        SetLanguage(Language::Turkish);
    }

    // Rewrites the whole file on each call, then sets its mode. The password variant puts the
    // password line in the [mysql] section; the other variant gives that section only a user.
    void write(bool password, mode_t mode) {
        std::ofstream(path_) << "[connections]\nlan_address = 10.0.0.5\n"
                             << (password ? "[mysql]\npassword = Pw-Mode-0b77\n" : "[mysql]\nuser = shop\n");
        // chmod sets the mode exactly as given, whatever mode the umask left on the new file.
        // ASSERT_EQ here ends only this helper, not the calling test.
        ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
    }

    fs::path dir_;
    std::string path_;
};

// English is chosen so the expected text below is the English wording. The loop reuses the same
// file path for every row.
TEST_F(SettingsFile, WarnsWhenAFileWithAPasswordIsOpenToOthers) {
    SetLanguage(Language::English);
    for (const ModeCase& c : kModes) {
        SCOPED_TRACE(c.name);
        write(c.passwordInFile, c.mode);
        // The warning is computed from the loaded Settings, and the file's path appears twice in
        // the text: once as the subject and once in the chmod advice.
        const std::string warning = PermissionWarning(Settings::Load(path_));
        if (c.warns) {
            EXPECT_EQ(warning, "The settings file " + path_ +
                                   " holds a password and other users can read it. To make it readable by you alone: "
                                   "chmod 600 " + path_);
        } else {
            EXPECT_EQ(warning, "");
        }
    }
}

// The file holds no password and is readable by others, yet the loaded settings do end up with a
// MySQL password from KORVALO_MYSQL_PASSWORD. The empty warning shows that only a password written
// in the file counts.
TEST_F(SettingsFile, APasswordFromTheEnvironmentIsNotTheFilesConcern) {
    write(false, 0644);
    ::setenv("KORVALO_MYSQL_PASSWORD", "Pw-Env-51aa", 1);
    const Settings settings = Settings::Load(path_);
    EXPECT_EQ(settings.mysqlPassword, "Pw-Env-51aa");
    EXPECT_EQ(PermissionWarning(settings), "");
}

// LoadSiteSettings is the start-up path. The catcher collects the boxes it shows, and exactly one
// box is expected, in the default Turkish wording, with a warning icon and the application's title
// as its caption.
TEST_F(SettingsFile, TheWindowShowsTheWarningOnceAtStartAndGoesOn) {
    write(true, 0644);
    test::ModalBoxCatcher catcher;
    const Settings settings = LoadSiteSettings(*Application::Instance(), path_);
    // ASSERT rather than EXPECT, so that boxes()[0] is never read from an empty list.
    ASSERT_EQ(catcher.boxes().size(), 1u);
    const test::CaughtBox& box = catcher.boxes()[0];
    EXPECT_EQ(box.text.toStdString(),
              "Ayarlar dosyası " + path_ +
                  " parola içeriyor ve başka kullanıcılar da okuyabiliyor. Yalnızca sizin okuyabilmeniz için: chmod 600 " +
                  path_);
    EXPECT_EQ(box.icon, QMessageBox::Warning);
    EXPECT_EQ(box.caption, Application::Instance()->Title());
    // The settings were taken all the same.
    EXPECT_EQ(settings.lanAddress, "10.0.0.5");
    EXPECT_EQ(settings.mysqlPassword, "Pw-Mode-0b77");
}

// Same password-bearing file at 0600: start-up shows no box and still loads the settings.
TEST_F(SettingsFile, TheWindowStartsWithoutABoxWhenTheFileIsPrivate) {
    write(true, 0600);
    test::ModalBoxCatcher catcher;
    const Settings settings = LoadSiteSettings(*Application::Instance(), path_);
    EXPECT_TRUE(catcher.boxes().empty());
    EXPECT_EQ(settings.lanAddress, "10.0.0.5");
}

}  // namespace
}  // namespace korvalo
