/*
 * Tests Settings::Load on a temporary ini file. It covers defaults for a missing file, reading
 * each key, expanding ~, a byte-order mark, and each encoding a Windows editor saves. It also
 * checks that malformed files are refused with a line number and without secret values, and that
 * messages come in Turkish or English. ParsePort and ParseDuration get range checks of their own.
 * The SettingsFile fixture writes raw bytes to one path per process and deletes the file after
 * each test; tests that switch the language leave it set to Turkish.
 */
#include "base/AnsiString.h"
#include "base/Duration.h"
#include "base/Exception.h"
#include "base/Language.h"
#include "base/Platform.h"
#include "base/Settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <fstream>

namespace korvalo {
namespace {

// Every write() in a test overwrites the same path, so a test that loads several texts in turn
// always reads only the latest one.
class SettingsFile : public ::testing::Test {
protected:
    // Binary mode keeps CR LF pairs, byte-order marks and NUL bytes as given, so Load sees exactly
    // these bytes.
    std::string write(const std::string& text) {
        // Binary: the bytes as an editor saved them.
        std::ofstream(path_, std::ios::binary) << text;
        return path_.string();
    }
    void TearDown() override { std::filesystem::remove(path_); }
    // The process id in the name keeps test processes that run at the same time from sharing one
    // file.
    std::filesystem::path path_ =
        std::filesystem::temp_directory_path() / ("korvalo-settings-" + std::to_string(::getpid()) + ".ini");
};

// Load on a missing file returns the defaults rather than throwing; RequireFile, tested at the
// end, is what refuses a missing file.
TEST_F(SettingsFile, MissingFileGivesDefaults) {
    const Settings s = Settings::Load("/nonexistent/korvalo.ini");
    EXPECT_EQ(s.lanAddress, "127.0.0.1");
    EXPECT_EQ(s.mysqlPassword, "") << "no password may be built in";
    EXPECT_EQ(s.mysqlPort, 3307);
    EXPECT_EQ(s.transferMode, "rows");
    EXPECT_EQ(s.ansiCodePage, 1254);
}

// Spaces around "=" are optional, and a line starting with ";" is skipped. fileHoldsPassword is
// true because sqlserver.password is set.
TEST_F(SettingsFile, ReadsEveryKey) {
    const Settings s = Settings::Load(write(
        "; site\n[connections]\nlan_address = 10.0.0.5\nstall_timeout = 20\n[sqlserver]\npassword=s3cret\n"
        "odbc_driver=FreeTDS\n[mysql]\npassword = p\ncharset=utf8mb4\n[text]\nansi_code_page=1252\n"));
    EXPECT_EQ(s.lanAddress, "10.0.0.5");
    EXPECT_EQ(s.stallTimeoutSeconds, 20);
    EXPECT_EQ(s.sqlServerPassword, "s3cret");
    EXPECT_EQ(s.odbcDriver, "FreeTDS");
    EXPECT_EQ(s.mysqlPassword, "p");
    EXPECT_EQ(s.mysqlCharset, "utf8mb4");
    EXPECT_EQ(s.ansiCodePage, 1252);
    EXPECT_TRUE(s.fileHoldsPassword);
}

// No key here holds a password, so fileHoldsPassword stays false. A UTF-8 database name is kept
// byte for byte, and "merge_preview = no" reads as false.
TEST_F(SettingsFile, ReadsConnectionModeAndLogKeys) {
    const Settings s = Settings::Load(write(
        "[sqlserver]\nserver = pos,1433\ndatabase=dorvikaweb\nencryption=verify\ntls_ca=/etc/pos-ca.pem\n"
        "[mysql]\nserver=web.example\ndatabase=d\xC3\xBCkk\xC3\xA2n\nuser=shop\nport=3306\ntls=verify-identity\n"
        "tls_ca=/etc/ca.pem\nlock_wait_timeout=5\n[transfer]\nmode=merge\nmerge_removed=keep\nmax_removed_percent=25\n"
        "merge_preview = no\nfull_compare_every = 12h\n"
        "[log]\nruns=/var/log/k.jsonl\n"));
    // SqlServerAddress gives the server as written, port suffix ",1433" included.
    EXPECT_EQ(s.SqlServerAddress(), "pos,1433");
    EXPECT_EQ(s.sqlDatabase, "dorvikaweb");
    EXPECT_EQ(s.sqlEncryption, "verify");
    EXPECT_EQ(s.sqlTlsCa, "/etc/pos-ca.pem");
    EXPECT_EQ(s.mysqlServer, "web.example");
    EXPECT_EQ(s.mysqlDatabase, "d\xC3\xBCkk\xC3\xA2n");
    EXPECT_EQ(s.mysqlUser, "shop");
    EXPECT_EQ(s.mysqlPort, 3306);
    EXPECT_EQ(s.mysqlTls, "verify-identity");
    EXPECT_EQ(s.mysqlTlsCa, "/etc/ca.pem");
    EXPECT_EQ(s.lockWaitTimeoutSeconds, 5);
    EXPECT_EQ(s.transferMode, "merge");
    EXPECT_EQ(s.mergeRemoved, "keep");
    EXPECT_EQ(s.maxRemovedPercent, 25);
    EXPECT_FALSE(s.mergePreview);
    // "12h" is turned into seconds: 12 * 3600 = 43200.
    EXPECT_EQ(s.fullCompareEverySeconds, 12 * 3600);
    EXPECT_EQ(s.runsLog, "/var/log/k.jsonl");
    EXPECT_FALSE(s.fileHoldsPassword);
}

// Each of the three path keys is expanded, not only the runs log.
TEST_F(SettingsFile, PathsMayStartAtTheHomeFolder) {
    const Settings s = Settings::Load(write("[log]\nruns = ~/runs.jsonl\n[mysql]\ntls_ca = ~/ca.pem\n[sqlserver]\ntls_ca = ~/pos-ca.pem\n"));
    const std::string home = platform::HomeFolder();
    EXPECT_EQ(s.runsLog, home + "/runs.jsonl");
    EXPECT_EQ(s.mysqlTlsCa, home + "/ca.pem");
    EXPECT_EQ(s.sqlTlsCa, home + "/pos-ca.pem");
}

TEST_F(SettingsFile, ByteOrderMarkIsAccepted) {
    // The mark and the CR at each line end are both dropped, so the value carries no trailing
    // "\r".
    const Settings s = Settings::Load(write("\xEF\xBB\xBF[connections]\r\nlan_address = 10.1.1.1\r\n"));
    EXPECT_EQ(s.lanAddress, "10.1.1.1");
}

// Every way a Windows editor saves a file, read to the same settings: Notepad's UTF-8 (with a
// byte-order mark in older versions), "Unicode" (UTF-16 LE), "Unicode big endian", and "ANSI" (the
// system's 8-bit page; on Linux, which has none, the page the file names, else 1254). Only the last
// is warned about, naming its encoding and how to save the file as UTF-8.
TEST_F(SettingsFile, EveryEncodingAWindowsEditorSavesIsRead) {
    const std::string turkish = "\xC5\x9F" "ifre \xC4\xB0\xC4\x9F\xC3\xBC\xC3\xB6\xC3\xA7\xC4\xB1";  // şifre İğüöçı
    const std::string text = "[mysql]\r\npassword = " + turkish + "\r\nuser = d\xC3\xBCkkan\r\n";
    // Writes the byte-order mark and then each UTF-16 unit in the chosen byte order; a unit 0x1234
    // becomes bytes 34 12 little-endian, or 12 34 big-endian.
    const auto utf16 = [](const std::string& utf8, bool bigEndian) {
        std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
        for (const char16_t u : FromUtf8(utf8)) {
            const char high = static_cast<char>(u >> 8);
            const char low = static_cast<char>(u & 0xFF);
            bytes += bigEndian ? std::string{high, low} : std::string{low, high};
        }
        return bytes;
    };
    // The system's page decides where there is one (Windows; under Wine, as LANG makes it).
    const std::optional<int> system = platform::SystemAnsiCodePage();
    // When the system names a supported page other than UTF-8, Load reads unmarked 8-bit files
    // with that page and ignores any page the file names. Otherwise it uses the named page, or
    // 1254 if none is named. The expected passwords are decoded with the same page, so the table
    // holds on any system.
    const bool systemDecides = system && *system != kUtf8CodePage && IsSupportedCodePage(*system);
    const int ansiPage = systemDecides ? *system : 1254;
    const std::string cyrillic = "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C";  // пароль
    const int cyrillicPage = systemDecides ? *system : 1251;
    struct Case {
        const char* name;
        std::string bytes;
        std::string password;  // as read, in UTF-8
        std::string user;
        // A nonzero value is the page Load must report in fileCodePage.
        int codePage;          // 0: read as Unicode, without a warning
    };
    const Case cases[] = {
        {"UTF-8", text, turkish, "d\xC3\xBCkkan", 0},
        {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF" + text, turkish, "d\xC3\xBCkkan", 0},
        {"UTF-16 LE with a byte-order mark", utf16(text, false), turkish, "d\xC3\xBCkkan", 0},
        {"UTF-16 BE with a byte-order mark", utf16(text, true), turkish, "d\xC3\xBCkkan", 0},
        {"Windows-1254 (ANSI on a Turkish Windows)", Win1254(FromUtf8(text)),
         ToUtf8(AnsiToWide(Win1254(FromUtf8(turkish)), ansiPage)), ToUtf8(AnsiToWide("d\xFCkkan", ansiPage)), ansiPage},
        {"Windows-1251 naming its page", "[text]\nansi_code_page = 1251\n[mysql]\npassword = " +
             WideToAnsi(FromUtf8(cyrillic), 1251) + "\n",
         ToUtf8(AnsiToWide(WideToAnsi(FromUtf8(cyrillic), 1251), cyrillicPage)), "root", cyrillicPage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Settings s = Settings::Load(write(c.bytes));
        EXPECT_EQ(s.mysqlPassword, c.password);
        EXPECT_EQ(s.mysqlUser, c.user);
        EXPECT_EQ(s.fileCodePage, c.codePage);
        const std::string warning = EncodingWarning(s);
        if (c.codePage == 0) {
            EXPECT_EQ(warning, "");
            continue;
        }
        // fileCodePageIsSystems must be true exactly when the system's page decided the decoding.
        EXPECT_EQ(s.fileCodePageIsSystems, systemDecides);
        EXPECT_NE(warning.find(path_.string()), std::string::npos) << warning;
        EXPECT_NE(warning.find("Windows-" + std::to_string(c.codePage)), std::string::npos) << warning;
        EXPECT_NE(warning.find("UTF-8"), std::string::npos) << warning;
        EXPECT_NE(warning.find(platform::ResaveAsUtf8Command(path_.string(), c.codePage)), std::string::npos) << warning;
        // The password as decoded must not appear in the warning.
        EXPECT_EQ(warning.find(c.password), std::string::npos) << "the warning shows no secret";
    }
    // The Turkish password itself, on Linux and wherever the system's page is Turkish.
    if (ansiPage == 1254) {
        EXPECT_EQ(cases[4].password, turkish);
    }
    if (cyrillicPage == 1251) {
        EXPECT_EQ(cases[5].password, cyrillic);
    }
}

TEST_F(SettingsFile, UnicodeWithAHalfCharacterIsRefused) {
    try {
        // The explicit length 7 is needed because the bytes hold NULs, which a plain C string
        // would cut. The 2-byte mark leaves 5 bytes: two whole UTF-16 units and half of a third.
        Settings::Load(write(std::string("\xFF\xFE[\0m\0y", 7)));
        FAIL() << "accepted";
    } catch (const Exception& e) {
        // The expected word is chosen by whichever language is current when the test runs.
        EXPECT_NE(e.Message().find(CurrentLanguage() == Language::Turkish ? "yarım" : "halfway"), std::string::npos)
            << e.Message();
    }
}

// The warning's command turns the file into UTF-8 that reads the same, without a warning, and
// keeps the file this user's alone.
TEST_F(SettingsFile, TheWarningsCommandSavesTheFileAsUtf8) {
    // Runs only where the system has no 8-bit page, so the file below is read with 1254.
    if (platform::SystemAnsiCodePage()) GTEST_SKIP() << "the command is PowerShell's, which Wine does not have";
    const Settings ansi = Settings::Load(write("[mysql]\npassword = \xFEifre\n"));
    // Owner-only before the command, so the check at the end shows the command kept these
    // permissions.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_EQ(ansi.fileCodePage, 1254);
    // std::system gives 0 when the shell command succeeded.
    ASSERT_EQ(std::system(platform::ResaveAsUtf8Command(path_.string(), 1254).c_str()), 0);
    const Settings utf8 = Settings::Load(path_.string());
    EXPECT_EQ(utf8.fileCodePage, 0);
    EXPECT_EQ(utf8.mysqlPassword, "\xC5\x9F" "ifre");
    EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(Port, RangeIsChecked) {
    // Both ends of 0..65535 are accepted. A negative value, anything above 65535 and text that is
    // not a number all throw EConvertError.
    EXPECT_EQ(ParsePort("0"), 0);
    EXPECT_EQ(ParsePort("65535"), 65535);
    for (const char* bad : {"-1", "65536", "68947", "port"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(ParsePort(bad), EConvertError);
    }
}

TEST(Duration, TakesSecondsOrAUnit) {
    // Units combine: "1h30m" is 3600 + 1800 = 5400, the same as "90m".
    const std::pair<const char*, long long> good[] = {{"0", 0},     {"3600", 3600}, {"90s", 90},
                                                      {"90m", 5400}, {"24h", 86400}, {"2d", 172800}, {"1h30m", 5400}};
    for (const auto& [text, seconds] : good) EXPECT_EQ(ParseDuration(text), seconds) << text;
    // Each of these gives an empty result rather than a throw: empty text, a unit with no number,
    // a sign, a fraction, a space, the unknown unit "w" and the oversized number.
    for (const char* bad : {"", "h", "-1", "1.5h", "24 hours", "2 d", "1w", "9999999999"}) {
        EXPECT_FALSE(ParseDuration(bad)) << bad;
    }
}

TEST_F(SettingsFile, MalformedFileIsReportedWithoutItsSecrets) {
    // The texts cover a line with no "=", an unsupported page, an unclosed header, an unknown
    // section and a port out of range after a password line. The rest are values outside each
    // key's allowed set or range. Every message must name a line and must never contain "hunter2".
    for (const char* text : {"[sqlserver]\npassword=hunter2\nnonsense\n", "[text]\nansi_code_page=437\n",
                             "[sqlserver\n", "[x]\nkey=1\n",
                             "[mysql]\npassword=hunter2\nport=68947\n", "[transfer]\nmode=fast\n",
                             "[transfer]\nmerge_removed=never\n", "[transfer]\nmax_removed_percent=101\n",
                             "[transfer]\nmerge_preview=evet\n", "[transfer]\nfull_compare_every=daily\n",
                             "[mysql]\ntls=maybe\n", "[connections]\nstall_timeout=0\n"}) {
        SCOPED_TRACE(text);
        try {
            Settings::Load(write(text));
            FAIL() << "accepted";
        } catch (const Exception& e) {
            EXPECT_NE(e.Message().find(CurrentLanguage() == Language::Turkish ? "satır" : "line"), std::string::npos);
            EXPECT_EQ(e.Message().find("hunter2"), std::string::npos);
        }
    }
}

// The window shows the file's faults in Turkish, the command line in English.
TEST_F(SettingsFile, FaultsAreToldInTheProgramsLanguage) {
    struct Case {
        const char* text;
        const char* turkish;
        const char* english;
    };
    // Each expected text is what follows the file path; lines are counted from 1.
    const Case cases[] = {
        {"[x]\nkey=1\n", ", satır 2: bilinmeyen anahtar x.key", ", line 2: unknown key x.key"},
        {"[mysql]\nport=yok\n", ", satır 2: port 0 ile 65535 arasında bir sayı olmalı",
         ", line 2: port must be a number from 0 to 65535"},
        {"[mysql]\ntls=maybe\n",
         ", satır 2: mysql.tls şunlardan biri olmalı: off, preferred, required, verify-ca, verify-identity",
         ", line 2: mysql.tls must be one of off, preferred, required, verify-ca, verify-identity"},
        {"[sqlserver\n", ", satır 1: bölüm başlığı kapanmamış", ", line 1: unclosed section header"},
    };
    // Returns "accepted" when Load does not throw, so an accepted file shows up as a mismatch in
    // the comparison below.
    auto messageOf = [this](const char* text) {
        try {
            Settings::Load(write(text));
        } catch (const Exception& e) {
            return e.Message();
        }
        return std::string("accepted");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SetLanguage(Language::Turkish);
        EXPECT_EQ(messageOf(c.text), "Ayarlar dosyası " + path_.string() + c.turkish);
        SetLanguage(Language::English);
        EXPECT_EQ(messageOf(c.text), "Settings file " + path_.string() + c.english);
    }
    // Leaves Turkish set for the checks below and for whatever test runs next.
    SetLanguage(Language::Turkish);
    // True only when KORVALO_SETTINGS is set and not empty.
    EXPECT_EQ(Settings::NamedByEnvironment(), std::getenv("KORVALO_SETTINGS") && *std::getenv("KORVALO_SETTINGS"));
    try {
        // Unlike Load, RequireFile throws for a missing file.
        Settings::RequireFile("/nonexistent/korvalo.ini");
        FAIL() << "accepted";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Ayarlar dosyası /nonexistent/korvalo.ini okunamıyor: böyle bir dosya yok");
    }
}

}  // namespace
}  // namespace korvalo
