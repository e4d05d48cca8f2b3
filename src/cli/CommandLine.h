#pragma once

#include "base/Exception.h"

#include <optional>
#include <string_view>
#include <string>
#include <vector>

namespace korvalo {

// Bad usage: an unknown command or option, a missing value, a password on the command line.
KORVALO_DECLARE_EXCEPTION(EUsage, Exception);

// What korvalo-transfer was asked to do, as typed; nothing is checked against the settings yet.
struct CommandLine {
    bool help = false;
    bool version = false;
    std::string command;
    std::optional<std::string> mode;  // rows | atomic | merge; unset: the settings file's, else merge
    bool dryRun = false;
    bool quiet = false;
    std::string jsonPath;
    std::string settingsPath;
    // Each overrides its settings key when given.
    std::optional<std::string> sqlServer, sqlDatabase;
    std::optional<std::string> mysqlServer, mysqlDatabase, mysqlUser, mysqlPort;
    std::optional<int> maxRemovedPercent;  // 0-100, checked by Parse
    // status: how old a last run may be; a duration such as 26h, checked by Parse.
    std::optional<std::string> maxAge;

    // The command that reports the last runs instead of running one.
    static constexpr std::string_view kStatus = "status";

    // Options may come before or after the command, as "--name value" or "--name=value". --help
    // and --version win over anything else on the line. Throws EUsage.
    static CommandLine Parse(const std::vector<std::string>& arguments);
};

// The text of --help: usage, commands, options, exit codes and the settings file's path.
std::string UsageText();

}  // namespace korvalo
