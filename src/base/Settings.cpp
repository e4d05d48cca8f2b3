#include "base/Settings.h"

#include "base/AnsiString.h"
#include "base/Exception.h"
#include "base/StrToInt.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

namespace korvalo {

namespace {

std::string trimmed(const std::string& s) {
    const auto begin = s.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return {};
    const auto end = s.find_last_not_of(" \t\r");
    return s.substr(begin, end - begin + 1);
}

}  // namespace

std::string Settings::DefaultPath() {
    if (const char* explicitPath = std::getenv("KORVALO_SETTINGS"); explicitPath && *explicitPath) {
        return explicitPath;
    }
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
        return std::string(xdg) + "/korvalo/korvalo.ini";
    }
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.config/korvalo/korvalo.ini";
}

Settings Settings::Load(const std::string& path) {
    Settings settings;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) return settings;

    std::ifstream in(path);
    if (!in) {
        throw Exception("Cannot read the settings file " + path + ": " + std::strerror(errno));
    }
    std::string section;
    std::string line;
    int lineNo = 0;
    auto fail = [&](const std::string& why) {
        throw Exception("Settings file " + path + ", line " + std::to_string(lineNo) + ": " + why);
    };
    while (std::getline(in, line)) {
        ++lineNo;
        const std::string text = trimmed(line);
        if (text.empty() || text[0] == ';' || text[0] == '#') continue;
        if (text.front() == '[') {
            if (text.back() != ']') fail("unclosed section header");
            section = trimmed(text.substr(1, text.size() - 2));
            continue;
        }
        const auto eq = text.find('=');
        if (eq == std::string::npos) fail("expected key = value");
        const std::string key = section + "." + trimmed(text.substr(0, eq));
        const std::string value = trimmed(text.substr(eq + 1));
        if (key == "connections.lan_address") {
            settings.lanAddress = value;
        } else if (key == "sqlserver.password") {
            settings.sqlServerPassword = value;
        } else if (key == "sqlserver.odbc_driver") {
            settings.odbcDriver = value;
        } else if (key == "mysql.password") {
            settings.mysqlPassword = value;
        } else if (key == "mysql.charset") {
            settings.mysqlCharset = value;
        } else if (key == "text.ansi_code_page") {
            int page = 0;
            try {
                page = StrToInt(value);
            } catch (const EConvertError&) {
                fail("ansi_code_page is not a number");
            }
            if (!IsSupportedCodePage(page)) fail("code page " + value + " is not supported");
            settings.ansiCodePage = page;
        } else {
            fail("unknown key " + key);
        }
    }
    if (in.bad()) fail("read error");
    return settings;
}

}  // namespace korvalo
