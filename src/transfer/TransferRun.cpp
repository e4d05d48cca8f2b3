#include "transfer/TransferRun.h"

#include "base/Language.h"
#include "dataset/EDatabaseError.h"
#include "db/EUniError.h"
#include "db/TUniTable.h"
#include "transfer/ServerQueries.h"
#include "transfer/TransferCommands.h"

#include <chrono>
#include <functional>
#include <optional>

namespace korvalo {

namespace {

using Clock = std::chrono::steady_clock;

std::string errorEntry(const Exception& e) {
    return "Exception class name = " + std::string(e.ClassName()) + "\r\nException message = " + e.Message();
}

// The server refused the row's values, or the row could not be made: the row's own fault.
bool isRowRefusal(const Exception& e) {
    if (const auto* u = dynamic_cast<const EUniError*>(&e)) return u->Kind() == Fault::Row;
    return dynamic_cast<const EDatabaseError*>(&e) != nullptr || dynamic_cast<const EConvertError*>(&e) != nullptr;
}

// Repaints and dispatches window messages at most every 15 ms: a person sees no difference, and
// the toolkit's event loop no longer costs more than the rows.
class Pacer {
public:
    explicit Pacer(TransferView& view) : view_(view) {}
    void Tick() {
        const Clock::time_point now = Clock::now();
        if (now - last_ < std::chrono::milliseconds(15)) return;
        view_.ProcessMessages();
        last_ = now;
    }
    void Now() {
        view_.ProcessMessages();
        last_ = Clock::now();
    }

private:
    TransferView& view_;
    Clock::time_point last_{};
};

// Another run of the same table is found in use.
KORVALO_DECLARE_EXCEPTION(ETableBusy, Exception);

// Holds the table against every other run, from this program or another machine, for as long as
// the run lasts; the server releases it with the connection if the run dies.
class TableLock {
public:
    explicit TableLock(TUniTable& target) : connection_(target.Connection()) {
        name_ = "korvalo." + connection_.Database() + "." + target.TableName();
        // Lock names are limited to 64 characters.
        if (name_.size() > 64) name_ = "korvalo." + std::to_string(std::hash<std::string>{}(name_));
        const Value params[] = {FromUtf8(name_)};
        const auto rows = QueryRows(connection_, "SELECT GET_LOCK(?, 0)", params);
        if (rows.empty() || rows[0].empty() || rows[0][0] != "1") {
            const std::string& table = target.TableName();
            throw ETableBusy(Say("Başka bir aktarım şu anda " + table +
                                     " tablosunu yazıyor. Bu aktarım başlamadı; tabloya dokunulmadı. Diğeri "
                                     "bitince yeniden deneyin.",
                                 "Another transfer is writing the table " + table +
                                     " right now. This one did not start; the table was not touched. Try again "
                                     "when the other has finished."));
        }
    }
    ~TableLock() {
        if (!connection_.Connected()) return;
        try {
            const Value params[] = {FromUtf8(name_)};
            QueryRows(connection_, "SELECT RELEASE_LOCK(?)", params);
        } catch (...) {
        }
    }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

private:
    TUniConnection& connection_;
    std::string name_;
};

// What a row puts in the panes.
struct PaneEntry {
    bool isError;
    WideString notice;
    std::string error;
};

// Counts that a replayed batch takes back.
struct Counts {
    std::size_t duplicates = 0, skipped = 0, refused = 0;
};

}  // namespace

RunSummary RunTransfer(const TransferCommand& command, TransferView& view, const RunOptions& options) {
    const CommandDef& def = command.def;
    TUniTable& source = command.source;
    TUniTable& target = command.target;
    const RecordRule& rule = *def.rule;

    RunSummary summary;
    summary.command = std::string(def.name);
    const WriteMode way = options.dryRun ? WriteMode::DryRun : options.mode;
    summary.mode = std::string(ModeName(options.mode));
    summary.dryRun = way == WriteMode::DryRun;
    summary.mysqlTls = options.mysqlTls;
    summary.started = UtcNow();
    const Clock::time_point start = Clock::now();

    std::unique_ptr<TargetWriter> writer =
        MakeWriter(way, {target, command.clearer, def.clearingStatement, def.codeColumn, summary});
    Pacer pacer(view);
    Counts counts;
    Clock::duration writing{};
    // Times the writer's share of the run.
    auto timed = [&](auto&& work) {
        const Clock::time_point begin = Clock::now();
        struct Add {
            Clock::duration& total;
            Clock::time_point begin;
            ~Add() { total += Clock::now() - begin; }
        } add{writing, begin};
        return work();
    };
    std::size_t discardedCuts = 0;

    auto finishSummary = [&](RunResult result) {
        summary.result = result;
        summary.written = writer->Written();
        summary.duplicates = counts.duplicates;
        summary.skipped = counts.skipped;
        summary.refused = counts.refused;
        summary.cut = target.CutCount() >= discardedCuts ? target.CutCount() - discardedCuts : 0;
        summary.tableChanged = writer->TableChanged();
        summary.ended = UtcNow();
        summary.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        summary.writeSeconds = std::chrono::duration<double>(writing).count();
        AppendRunHistory(options.historyPath, summary);
    };

    std::optional<TableLock> lock;
    bool stopped = false;
    try {
        if (def.clearsPanes) view.ClearPanes();

        // Nothing changes until the source has been read and the target has been found fit.
        source.Close();
        source.Open(rule.SourceFields());
        target.VerifyFields();
        writer->Check();
        if (writer->Writes()) lock.emplace(target);
        summary.read = static_cast<std::size_t>(std::max(source.RecordCount(), 0));
        // A close asked for during the checks must not start the writing.
        if (view.StopRequested()) {
            lock.reset();
            finishSummary(RunResult::Stopped);
            return summary;
        }
        timed([&] { writer->Begin(); });

        view.SetProgress(std::to_string(source.RecordCount()));
        source.First();
        const std::int32_t total = source.RecordCount();
        const DataSetRow row(source);

        // Pane entries of rows not yet known to be written: a batch that the server refuses is
        // replayed row by row, and its rows may then decide otherwise.
        std::vector<PaneEntry> entries;
        auto emit = [&](std::size_t count) {
            for (std::size_t e = 0; e < count; ++e) {
                if (entries[e].isError) view.AddErrorEntry(entries[e].error);
                else view.AddDuplicateNotice(entries[e].notice);
            }
            entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(count));
        };
        // Where a batch began: its first source row, the rows the binding held, the counts, and
        // how many of the pending entries came before it.
        struct Mark {
            std::int32_t row;
            std::size_t targetRows;
            Counts counts;
            std::size_t cuts;
            std::size_t entries;
        };
        auto markAt = [&](std::int32_t row) {
            return Mark{row, static_cast<std::size_t>(target.RecordCount()), counts, target.CutCount(), entries.size()};
        };
        // The oldest batch not yet known to be written, and the batch in hand.
        Mark unconfirmed = markAt(1);
        Mark inHand = unconfirmed;
        // Rows up to here are written one at a time: they replay a refused batch.
        std::int32_t oneByOneUntil = 0;

        for (std::int32_t i = 1; i <= total; ++i) {
            if (view.StopRequested()) {
                stopped = true;
                break;
            }
            const bool oneByOne = i <= oneByOneUntil;
            view.SetProgress(std::to_string(source.RecordCount()) + " / " + std::to_string(i));
            view.RowProgress(i, total);
            pacer.Tick();

            if (auto notice = rule.DuplicateNotice(row, target)) {
                ++counts.duplicates;
                entries.push_back({false, std::move(*notice), {}});
            } else {
                const auto rowsBefore = static_cast<std::size_t>(target.RecordCount());
                bool flushing = false;
                auto insert = [&] {
                    auto assignments = rule.Build(row);
                    if (!assignments) {
                        ++counts.skipped;
                        return;
                    }
                    AssignRow(target, *assignments);
                    timed([&] { writer->Add(); });
                    if (oneByOne) {
                        flushing = true;
                        timed([&] {
                            writer->Flush();
                            writer->Sync();
                        });
                    }
                };
                if (def.guarded) {
                    try {
                        insert();
                    } catch (const Exception& e) {
                        if (!isRowRefusal(e)) throw;
                        ++counts.refused;
                        entries.push_back({true, {}, errorEntry(e)});
                        target.Cancel();
                        if (flushing) writer->Drop();
                        target.ForgetRows(rowsBefore);
                    }
                } else {
                    insert();
                }
                pacer.Tick();
            }
            source.Next();

            const bool last = i == total;
            if (!oneByOne && !writer->Full() && !last) continue;

            // Row by row from the start of the oldest batch not known to be written, so that
            // exactly the rows a row-by-row run refuses are refused, and the duplicate tests
            // decide as they would there.
            auto replay = [&] {
                writer->Drop();
                target.ForgetRows(unconfirmed.targetRows);
                discardedCuts += target.CutCount() - unconfirmed.cuts;
                counts = unconfirmed.counts;
                entries.clear();
                oneByOneUntil = i;
                i = unconfirmed.row - 1;
                source.GoTo(static_cast<std::size_t>(unconfirmed.row - 1));
                unconfirmed = markAt(unconfirmed.row);
                inHand = unconfirmed;
            };
            try {
                timed([&] { writer->Flush(); });
            } catch (const EUniError& e) {
                if (e.Kind() != Fault::Row) throw;
                replay();
                continue;
            }
            // Everything sent before the batch in hand is written now.
            emit(inHand.entries);
            unconfirmed = inHand;
            unconfirmed.entries = 0;
            if (writer->InFlight() && (oneByOne || last)) {
                try {
                    timed([&] { writer->Sync(); });
                } catch (const EUniError& e) {
                    if (e.Kind() != Fault::Row) throw;
                    replay();
                    continue;
                }
            }
            if (!writer->InFlight()) {
                emit(entries.size());
                unconfirmed = markAt(i + 1);
            }
            inHand = markAt(i + 1);
        }

        if (stopped) {
            writer->Abandon();
            lock.reset();
            pacer.Now();
            finishSummary(RunResult::Stopped);
            return summary;
        }
        timed([&] { writer->Finish(); });
    } catch (const Exception& e) {
        writer->Abandon();
        lock.reset();
        std::string message = WithFullStop(e.Message());
        RunResult result = RunResult::Failed;
        if (dynamic_cast<const ETableBusy*>(&e)) {
            result = RunResult::Busy;
        } else {
            if (const auto* u = dynamic_cast<const EUniError*>(&e); u && u->Kind() == Fault::LockTimeout) {
                message += "\n" + Say(target.TableName() + " tablosu başka bir oturum tarafından kilitli tutuluyor.",
                                      "The table " + target.TableName() + " is locked by another session.");
            }
            message += "\n" + writer->TableState();
        }
        summary.message = message;
        finishSummary(result);
        pacer.Now();
        throw ETransferFailed(message, std::string(e.ClassName()), summary);
    } catch (...) {
        writer->Abandon();
        lock.reset();
        summary.message = "An unexpected failure ended the run";
        finishSummary(RunResult::Failed);
        throw;
    }
    lock.reset();
    finishSummary(counts.refused > 0 ? RunResult::DoneRefusals : RunResult::Done);
    pacer.Now();
    view.ShowClosingMessage(std::string(def.closingMessage));
    return summary;
}

}  // namespace korvalo
