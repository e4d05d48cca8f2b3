/*
 * Turns korvalo-transfer's argument list into a CommandLine and writes its help text. Parse makes
 * two passes. The first looks only for --help, -h and --version before any "--", and returns as
 * soon as one is found, so nothing else on the line is checked. The second reads the command and
 * the options through the kOptions table, where each entry stores its value through a plain
 * function. The checks between fields (--max-age only with status, the duration, the mode, the
 * percentage) run only after the whole line is read, so an option's place on the line does not
 * matter.
 */
#include "cli/CommandLine.h"

#include "base/Duration.h"
#include "base/Settings.h"
#include "transfer/TargetWriter.h"
#include "transfer/TransferCommands.h"

#include <csignal>
#include <string_view>

namespace korvalo {

namespace {

// One known option: its exact spelling, whether it needs a value, and a captureless lambda that
// stores the value in the CommandLine. An option given twice is applied twice, so the later one
// wins.
struct OptionDef {
    std::string_view name;
    bool takesValue;
    void (*apply)(CommandLine& line, std::string value);
};

// clang-format off
constexpr OptionDef kOptions[] = {
    // name                takes a value  what it sets
    { "--help",            false, [](CommandLine& l, std::string) { l.help = true; } },
    { "-h",                false, [](CommandLine& l, std::string) { l.help = true; } },
    { "--version",         false, [](CommandLine& l, std::string) { l.version = true; } },
    { "--mode",            true,  [](CommandLine& l, std::string v) { l.mode = std::move(v); } },
    { "--dry-run",         false, [](CommandLine& l, std::string) { l.dryRun = true; } },
    { "--json",            true,  [](CommandLine& l, std::string v) { l.jsonPath = std::move(v); } },
    { "--sql-server",      true,  [](CommandLine& l, std::string v) { l.sqlServer = std::move(v); } },
    { "--sql-database",    true,  [](CommandLine& l, std::string v) { l.sqlDatabase = std::move(v); } },
    { "--mysql-server",    true,  [](CommandLine& l, std::string v) { l.mysqlServer = std::move(v); } },
    { "--mysql-database",  true,  [](CommandLine& l, std::string v) { l.mysqlDatabase = std::move(v); } },
    { "--mysql-user",      true,  [](CommandLine& l, std::string v) { l.mysqlUser = std::move(v); } },
    { "--mysql-port",      true,  [](CommandLine& l, std::string v) { l.mysqlPort = std::move(v); } },
    { "--max-removed-percent", true, [](CommandLine& l, std::string v) {
        // An unusable value is stored as -1 rather than thrown here, and Parse reports it once the
        // whole line is read. The limit of three digits keeps stoi from overflowing: "100" gives
        // 100, while "150", "1000", "-5" and "5%" all leave -1.
        l.maxRemovedPercent = -1;
        if (!v.empty() && v.size() <= 3 && v.find_first_not_of("0123456789") == std::string::npos && std::stoi(v) <= 100) {
            l.maxRemovedPercent = std::stoi(v);
        } } },
    { "--max-age",         true,  [](CommandLine& l, std::string v) { l.maxAge = std::move(v); } },
    { "--settings",        true,  [](CommandLine& l, std::string v) { l.settingsPath = std::move(v); } },
    { "--quiet",           false, [](CommandLine& l, std::string) { l.quiet = true; } },
    { "-q",                false, [](CommandLine& l, std::string) { l.quiet = true; } },
};
// clang-format on

const OptionDef* findOption(std::string_view name) {
    // A linear search of kOptions by exact name. It returns nullptr for any name not in the table,
    // and Parse turns that into EUsage.
    for (const OptionDef& option : kOptions) {
        if (option.name == name) return &option;
    }
    return nullptr;
}

// The command names from Commands(), joined by ", ". status is not among them, so the
// unknown-command message names it separately.
std::string commandList() {
    std::string list;
    for (const CommandDef& command : Commands()) list += (list.empty() ? "" : ", ") + std::string(command.name);
    return list;
}

}  // namespace

CommandLine CommandLine::Parse(const std::vector<std::string>& arguments) {
    CommandLine line;
    // Asking for help is never bad usage, whatever else the line holds.
    for (const std::string& argument : arguments) {
        // This pass stops at "--", so "-- --help" is not a request for help. In the second pass
        // that "--help" is taken as a command name and rejected as unknown.
        if (argument == "--") break;
        if (argument == "--help" || argument == "-h") line.help = true;
        if (argument == "--version") line.version = true;
    }
    // Returning here skips every other check: "bogus --help" yields a line with help set instead
    // of failing on the unknown command.
    if (line.help || line.version) return line;

    bool onlyCommands = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (!onlyCommands && argument == "--") {
            onlyCommands = true;
            continue;
        }
        // A command is any argument after "--", any argument not starting with '-', or a lone "-".
        // Only the first "--" switches this mode; a later one is itself taken as a command name.
        if (onlyCommands || argument.empty() || argument[0] != '-' || argument == "-") {
            if (!line.command.empty()) {
                throw EUsage("Only one command at a time: '" + line.command + "' and '" + argument + "'.");
            }
            if (!FindCommand(argument) && argument != kStatus) {
                throw EUsage("Unknown command '" + argument + "'. The commands are " + commandList() + ", and status.");
            }
            line.command = argument;
            continue;
        }

        // The option's name is everything before the first '='; without one it is the whole
        // argument.
        const std::size_t equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        // Any name containing "password" is refused before the lookup, so even a misspelt password
        // option gets this message and not "Unknown option".
        if (name.find("password") != std::string::npos) {
            throw EUsage("Passwords are never taken from the command line, where every user of the machine could "
                         "read them. Put them in the settings file ([sqlserver] password, [mysql] password) or in "
                         "the environment (KORVALO_SQLSERVER_PASSWORD, KORVALO_MYSQL_PASSWORD).");
        }
        const OptionDef* option = findOption(name);
        if (!option) throw EUsage("Unknown option '" + name + "'. See korvalo-transfer --help.");
        std::string value;
        if (option->takesValue) {
            if (equals != std::string::npos) {
                value = argument.substr(equals + 1);
            } else if (i + 1 < arguments.size() && arguments[i + 1].rfind("--", 0) != 0) {
                value = arguments[++i];
            }
            if (value.empty()) throw EUsage("The option " + name + " needs a value.");
        } else if (equals != std::string::npos) {
            throw EUsage("The option " + name + " takes no value.");
        }
        option->apply(line, std::move(value));
    }

    // These checks wait until after the loop because the command may come after the options that
    // depend on it, as in "--max-age 2d status".
    if (line.command.empty()) {
        throw EUsage("Which transfer? Name one of " + commandList() + ". See korvalo-transfer --help.");
    }
    if (line.maxAge && line.command != kStatus) throw EUsage("The option --max-age goes with the command status.");
    if (line.maxAge && !ParseDuration(*line.maxAge)) {
        throw EUsage("The option --max-age takes a span of time such as 26h, 90m or 2d, not '" + *line.maxAge + "'.");
    }
    if (line.mode && !ParseWriteMode(*line.mode)) {
        throw EUsage("The option --mode takes rows, atomic or merge, not '" + *line.mode + "'.");
    }
    // The -1 that the option's lambda stores for an unusable value is reported here.
    if (line.maxRemovedPercent && *line.maxRemovedPercent < 0) {
        throw EUsage("The option --max-removed-percent takes a whole number from 0 to 100.");
    }
    return line;
}

// The adjacent literals join into one at compile time. The variable's name, the default settings
// path and the signal names come from platform at run time, so the text matches the system it runs
// on.
std::string UsageText() {
    return "Usage: korvalo-transfer COMMAND [options]\n"
           "       korvalo-transfer status [--max-age DURATION] [--settings FILE]\n"
           "Runs one of Korvalo's transfers without a window: rebuilds a table of the web shop's MySQL\n"
           "database from the point-of-sale database on SQL Server.\n"
           "\n"
           "Commands:\n"
           "  products-web       the web edition's products into urunler (\"Dweb Stok Aktar\")\n"
           "  products-2008      the 2008 edition's products into urunler (\"D2008  Stok Aktar\")\n"
           "  accounts           the 2008 edition's accounts into cari_kart (\"D2008Cari aktar\")\n"
           "  accounts-rounded   the same with whole-number totals (\"cari aktar yuvarla\")\n"
           "  status             for each command and database: the last run's time, result and counts,\n"
           "                     and the current streak, from the run history; runs nothing\n"
           "\n"
           "Options (also as --option=value):\n"
           "  --mode rows|atomic|merge\n"
           "                       how rows reach the table; default: [transfer] mode of the settings file,\n"
           "                       else merge. merge writes only the differences by code, in place, in one\n"
           "                       transaction, keeping ids and the columns the transfer does not write;\n"
           "                       atomic builds the new rows aside and puts them in place in one step;\n"
           "                       rows empties the table, then writes row by row\n"
           "  --max-removed-percent N\n"
           "                       for this run, the share of the table (0-100) a merge may remove\n"
           "                       ([transfer] max_removed_percent, default 10)\n"
           "  --dry-run            read, check and apply the rules, compare with the table; write nothing\n"
           "  --json FILE          also write the run's summary to FILE as JSON\n"
           "  --sql-server S       the point-of-sale server (host, host,port or host\\instance)\n"
           "  --sql-database D     the point-of-sale database\n"
           "  --mysql-server S     the web shop's MySQL server\n"
           "  --mysql-database D   its database\n"
           "  --mysql-user U       its user\n"
           "  --mysql-port P       its port (0: the default port)\n"
           "  --settings FILE      the settings file; else " + platform::VariableReference("KORVALO_SETTINGS") + ", else\n"
           "                       " + platform::DefaultSettingsFileText() + "\n"
           "  --max-age DURATION   status: also fail when a last run is older than this (26h, 90m, 2d)\n"
           "  --quiet, -q          print only failures and refused rows\n"
           "  --help, -h           print this text\n"
           "  --version            print the version\n"
           "Passwords come from the settings file or from KORVALO_SQLSERVER_PASSWORD and\n"
           "KORVALO_MYSQL_PASSWORD, never from the command line.\n"
           "\n"
           "Output: the log entries on standard output, one a line; progress and the summary on\n"
           "standard error. " + platform::StopRequestName(SIGINT) + " or " + platform::StopRequestName(SIGTERM) +
           " ends the run after the current row or batch.\n"
           "\n"
           "Notices: [notify] of the settings file names where a failing run is told (mail, a webhook,\n"
           "Telegram) and a watcher's ping URL; see korvalo-transfer(1).\n"
           "\n"
           "Exit codes:\n"
           "  0        done, no row refused\n"
           "  1        failed (in atomic and merge mode the table is unchanged)\n"
           "  2        bad usage or settings\n"
           "  3        done, but the server refused some rows\n"
           "  4        cannot connect or log in\n"
           "  5        another run holds the table\n"
           "  6        a merge would remove more rows than max_removed_percent allows; nothing changed\n"
           "  7        failed, and whether the table changed is unknown: look at it first\n"
           "  130/143  interrupted by " + platform::StopRequestName(SIGINT) + "/" + platform::StopRequestName(SIGTERM) + "\n"
           "status exits 0 when every last run worked, 1 when one failed or is older than --max-age.\n";
}

}  // namespace korvalo
