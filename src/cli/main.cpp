// korvalo-transfer: one of the window's four transfers, run unattended, with exit codes that tell
// a scheduler how it went.

#include "base/AnsiString.h"
#include "base/Duration.h"
#include "base/Language.h"
#include "base/Platform.h"
#include "base/Settings.h"
#include "bindings/Bindings.h"
#include "cli/CommandLine.h"
#include "cli/ConsoleView.h"
#include "cli/StopWatcher.h"
#include "cli/SummaryText.h"
#include "db/TUniConnection.h"
#include "db/TUniProvider.h"
#include "db/TUniTable.h"
#include "notify/Notifier.h"
#include "notify/RunHistory.h"
#include "notify/StatusReport.h"
#include "transfer/SiteOptions.h"
#include "transfer/TransferCommands.h"
#include "transfer/TransferRun.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace korvalo {

namespace {

enum ExitCode : int {
    kDone = 0,
    kFailed = 1,
    kBadUsage = 2,
    kRefusals = 3,
    kCannotConnect = 4,
    kBusy = 5,
    kRefusedByLimit = 6,
    kOutcomeUnknown = 7,
};

int stopExitCode(int signal) { return 128 + (signal ? signal : SIGTERM); }

int exitCodeOf(const RunSummary& summary) {
    // A failure that may or may not have changed the table asks for a look before the next run.
    if (summary.result == RunResult::Failed && summary.tableChanged == TableChange::Unknown) return kOutcomeUnknown;
    switch (summary.result) {
        case RunResult::Done: return kDone;
        case RunResult::DoneRefusals: return kRefusals;
        case RunResult::Failed: return kFailed;
        case RunResult::Busy: return kBusy;
        case RunResult::CannotConnect: return kCannotConnect;
        case RunResult::Stopped: return stopExitCode(gStopSignal.load());
        case RunResult::RefusedByLimit: return kRefusedByLimit;
        // Only the window shows a plan before it writes.
        case RunResult::Previewed:
        case RunResult::Declined: return kDone;
    }
    return kFailed;
}

void say(const std::string& text) {
    std::fputs(("korvalo-transfer: " + text + "\n").c_str(), stderr);
    std::fflush(stderr);
}

// The way of writing: the option, else the settings file's, else merge, the one way that keeps
// what the web application keeps in the table.
std::string runMode(const CommandLine& line, const Settings& settings) {
    if (line.mode) return *line.mode;
    return settings.transferModeGiven ? settings.transferMode : "merge";
}

// The settings this run uses: the file, then the options on top. A file named on purpose (by
// --settings or KORVALO_SETTINGS) must exist: a typo must not send the run to the built-in
// defaults' server. Throws Exception with the reason.
Settings siteSettings(const CommandLine& line) {
    const bool named = !line.settingsPath.empty() || Settings::NamedByEnvironment();
    const std::string path = line.settingsPath.empty() ? Settings::DefaultPath() : line.settingsPath;
    if (named) Settings::RequireFile(path);
    Settings settings = Settings::Load(path);
    if (line.sqlServer) settings.sqlServer = *line.sqlServer;
    if (line.sqlDatabase) settings.sqlDatabase = *line.sqlDatabase;
    if (line.mysqlServer) settings.mysqlServer = *line.mysqlServer;
    if (line.mysqlDatabase) settings.mysqlDatabase = *line.mysqlDatabase;
    if (line.mysqlUser) settings.mysqlUser = *line.mysqlUser;
    if (line.mysqlPort) {
        try {
            settings.mysqlPort = ParsePort(*line.mysqlPort);
        } catch (const EConvertError& e) {
            throw Exception("The option --mysql-port: " + e.Message() + ".");
        }
    }
    if (line.maxRemovedPercent) settings.maxRemovedPercent = *line.maxRemovedPercent;
    if (settings.path.empty()) settings.path = path;
    SetAnsiCodePage(settings.ansiCodePage);
    return settings;
}

struct CloseFile {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, CloseFile>;

class Program {
public:
    Program(const CommandLine& line, const Settings& settings, File json)
        : line_(line),
          settings_(settings),
          json_(std::move(json)),
          jsonFd_(json_ ? ::fileno(json_.get()) : -1),
          def_(CommandNamed(line.command)),
          modeName_(runMode(line, settings)),
          mode_(*ParseWriteMode(modeName_)),
          view_(line.command, line.quiet),
          notifier_(settings.notify, settings.runsLog) {
        historyBytes_ = platform::FileSize(settings_.runsLog).value_or(0);
        StopWatcher::SetLastResort([this] { lastResort(); });
    }

    int Run() {
        const ClientOptions options = ClientOptionsFor(settings_);
        TUniConnection sql(std::string(TSQLServerUniProvider::ProviderName), options);
        sql.SetServer(settings_.SqlServerAddress());
        sql.SetDatabase(settings_.sqlDatabase);
        sql.SetUsername("sa");
        sql.SetPassword(settings_.sqlServerPassword);
        TUniConnection mysql(std::string(TMySQLUniProvider::ProviderName), options);
        mysql.SetServer(settings_.mysqlServer);
        mysql.SetDatabase(settings_.mysqlDatabase);
        mysql.SetUsername(settings_.mysqlUser);
        mysql.SetPassword(settings_.mysqlPassword);
        mysql.SetPort(settings_.mysqlPort);
        // A stop that finds the run blocked on a link, or on a login, cuts both or gives it up.
        const StopWatcher::Watching watching([&sql, &mysql] {
            sql.Interrupt();
            mysql.Interrupt();
        });

        for (const std::string& problem : notifier_.RunStarting()) say(problem);

        // Both logins before anything else, so that a wrong address or password is told apart
        // from a failed run.
        const std::string sqlWhere = "SQL Server at " + settings_.SqlServerAddress() + ", database " +
                                     settings_.sqlDatabase;
        const std::string mysqlWhere = "MySQL at " + settings_.mysqlServer + ":" + std::to_string(settings_.mysqlPort) +
                                       ", database " + settings_.mysqlDatabase + ", user " + settings_.mysqlUser;
        view_.Phase("connecting");
        if (!connect(sql, sqlWhere) || !connect(mysql, mysqlWhere)) {
            return gStopSignal.load() ? stopExitCode(gStopSignal.load()) : kCannotConnect;
        }
        if (gStopSignal.load()) return notStarted(RunResult::Stopped, "Stopped before the transfer started.");

        RunOptions run;
        run.mode = mode_;
        run.dryRun = line_.dryRun;
        run.historyPath = settings_.runsLog;
        run.fullCompareEverySeconds = settings_.fullCompareEverySeconds;
        run.removeGone = settings_.mergeRemoved == "delete";
        run.maxRemovedPercent = settings_.maxRemovedPercent;
        run.settingsPath = settings_.path;
        if (line_.maxRemovedPercent) run.limitOption = "--max-removed-percent";
        run.mysqlTls = mysql.Use([](Client& client) { return client.LinkDescription(); });

        TUniTable source(std::string(def_.source.name), sql, std::string(def_.source.table), def_.source.fields);
        TUniTable target(std::string(def_.target.name), mysql, std::string(def_.target.table), def_.target.fields);
        TUniQuery clearer("UniQuery1", mysql);
        view_.Phase("reading the source and checking the target");
        try {
            const RunSummary summary = RunTransfer({def_, source, target, clearer}, view_, run);
            return finish(summary);
        } catch (const ETransferFailed& e) {
            return finish(e.Summary());
        }
    }

private:
    bool connect(TUniConnection& connection, const std::string& where) {
        // The stop's cut may have come before this login began.
        if (gStopSignal.load()) {
            notStarted(RunResult::Stopped, "Stopped before logging in to " + where + ".");
            return false;
        }
        try {
            connection.Connect();
            return true;
        } catch (const Exception& e) {
            // A login that a stop overtook was stopped, whatever became of it.
            if (gStopSignal.load()) {
                notStarted(RunResult::Stopped, "Stopped while logging in to " + where + "; nothing was done.");
            } else {
                notStarted(RunResult::CannotConnect, "Cannot connect to " + where + ": " + e.Message());
            }
            return false;
        }
    }

    // A run that ends before the transfer starts still leaves its line in the history.
    int notStarted(RunResult result, const std::string& message) {
        claimRecord();
        RunSummary summary;
        summary.command = line_.command;
        summary.mode = modeName_;
        summary.dryRun = line_.dryRun;
        summary.result = result;
        summary.message = message;
        summary.sqlServer = settings_.SqlServerAddress();
        summary.sqlDatabase = settings_.sqlDatabase;
        summary.mysqlServer = settings_.mysqlServer;
        summary.mysqlDatabase = settings_.mysqlDatabase;
        summary.started = started_;
        summary.ended = UtcNow();
        summary.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        AppendRunHistory(settings_.runsLog, summary);
        return finish(summary, false);
    }

    // The record is this thread's to write, unless the stop's last resort has taken it over; then
    // the process is about to exit.
    static void claimRecord() {
        if (StopWatcher::ClaimRecord()) return;
        platform::WaitForever();
    }

    // A run that a second signal could not end: what is known of it, in the JSON and, unless the run
    // got as far as writing it, the history. Called on the watching thread.
    void lastResort() {
        RunSummary summary;
        summary.command = line_.command;
        summary.mode = modeName_;
        summary.dryRun = line_.dryRun;
        summary.result = RunResult::Stopped;
        summary.message = "Ended by a second signal before the run could finish; what the table " +
                          std::string(def_.target.table) + " holds now was not confirmed.";
        summary.tableChanged = TableChange::Unknown;
        summary.tableChangedReason = summary.message;
        summary.started = started_;
        summary.ended = UtcNow();
        summary.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        const std::uintmax_t bytes = platform::FileSize(settings_.runsLog).value_or(0);
        // The JSON first: it is what a scheduler reads.
        if (jsonFd_ >= 0) platform::WriteWithoutWaiting(jsonFd_, ToJson(summary, true) + "\n");
        if (bytes == historyBytes_) AppendRunHistory(settings_.runsLog, summary);
        platform::WriteWithoutWaiting(::fileno(stderr), "korvalo-transfer: " + summary.message + "\n");
    }

    void writeJson(const RunSummary& summary) {
        if (!json_) return;
        const std::string text = ToJson(summary, true) + "\n";
        const bool written = std::fwrite(text.data(), 1, text.size(), json_.get()) == text.size();
        if (std::fclose(json_.release()) != 0 || !written) {
            say("Cannot write the JSON summary to " + line_.jsonPath + ".");
        }
    }

    // ran: the transfer started, so its counts mean something.
    int finish(const RunSummary& summary, bool ran = true) {
        if (ran) claimRecord();
        // First the record: a reader of standard output that stops reading must not keep it back.
        writeJson(summary);
        view_.Finish();
        const int stopSignal = gStopSignal.load();
        const bool success = summary.result == RunResult::Done;
        const std::string table(def_.target.table);
        if (!summary.message.empty()) say(summary.message);
        if (!line_.quiet && ran) {
            std::fputs(SummaryText(summary, table, stopSignal).c_str(), stderr);
            if (summary.dryRun && summary.result == RunResult::Done) say("dry run: nothing was written.");
            if (summary.dryRun && !summary.limitNote.empty()) say("a merge would refuse: " + summary.limitNote);
        } else if (!success && summary.message.empty() && ran) {
            say(line_.command + ": " + std::string(ResultName(summary.result)) + "; " +
                TableOutcome(summary, table, stopSignal) + ".");
        }
        std::fflush(stderr);
        // Last, once the record is written and the table's lock released: whatever becomes of the
        // notices, the run's exit code, JSON and history line stay as they are.
        if (notifier_.Active()) {
            for (const std::string& problem : notifier_.RunEnded(summary, table, TableOutcome(summary, table, stopSignal))) {
                say(problem);
            }
        }
        return exitCodeOf(summary);
    }

    const CommandLine& line_;
    const Settings& settings_;
    File json_;
    int jsonFd_;  // json_'s, for the last resort, which must not touch stdio
    const CommandDef& def_;
    std::string modeName_;
    WriteMode mode_;
    ConsoleView view_;
    std::string started_ = UtcNow();
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::uintmax_t historyBytes_ = 0;  // the run history's size when the run began
    Notifier notifier_;
};

// The last run of each command from the history; 1 when one failed or is older than --max-age.
int status(const CommandLine& line, const Settings& settings) {
    const std::optional<std::int64_t> maxAge = line.maxAge ? ParseDuration(*line.maxAge) : std::nullopt;
    const Status report = StatusReport(RunHistory::Read(settings.runsLog), settings.runsLog, maxAge, UtcSecondsNow());
    std::fputs(report.text.c_str(), stdout);
    std::fflush(stdout);
    return report.alarm ? kFailed : kDone;
}

int Main(int argc, char** argv) {
    SetLanguage(Language::English);
    platform::UseUtf8Console();
    CommandLine line;
    try {
        const std::vector<std::string> arguments = platform::Arguments(argc, argv);
        line = CommandLine::Parse(std::vector<std::string>(arguments.begin() + std::min<std::size_t>(1, arguments.size()),
                                                           arguments.end()));
    } catch (const EUsage& e) {
        say(e.Message());
        return kBadUsage;
    }
    if (line.help) {
        std::fputs(UsageText().c_str(), stdout);
        return kDone;
    }
    if (line.version) {
        std::printf("korvalo-transfer %s\n", KORVALO_VERSION);
        return kDone;
    }

    Settings settings;
    try {
        settings = siteSettings(line);
    } catch (const Exception& e) {
        say(e.Message());
        return kBadUsage;
    }
    // Said every time, also under --quiet: the file's readers can see the passwords.
    if (const std::string warning = PermissionWarning(settings); !warning.empty()) say(warning);
    if (const std::string warning = EncodingWarning(settings); !warning.empty()) say(warning);
    if (line.command == CommandLine::kStatus) return status(line, settings);

    File json;
    if (!line.jsonPath.empty()) {
        json.reset(platform::OpenFile(line.jsonPath, "w"));
        if (!json) {
            say("Cannot write the JSON summary to " + line.jsonPath + ": " + std::strerror(errno));
            return kBadUsage;
        }
    }

    StopWatcher::Start();
    Program program(line, settings, std::move(json));
    return program.Run();
}

}  // namespace

}  // namespace korvalo

int main(int argc, char** argv) {
    try {
        return korvalo::Main(argc, argv);
    } catch (const korvalo::Exception& e) {
        std::fprintf(stderr, "korvalo-transfer: %s\n", e.Message().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvalo-transfer: unexpected failure: %s\n", e.what());
    }
    return korvalo::kFailed;
}
