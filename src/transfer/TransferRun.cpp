#include "transfer/TransferRun.h"

#include "base/Language.h"
#include "dataset/EDatabaseError.h"
#include "db/EUniError.h"
#include "db/TUniConnection.h"
#include "db/TUniTable.h"
#include "transfer/merge/MergePlan.h"
#include "transfer/RefusedRow.h"
#include "transfer/merge/RemovalGuard.h"
#include "transfer/RowBatches.h"
#include "transfer/ServerQueries.h"
#include "transfer/TransferCommands.h"
#include "transfer/merge/SegmentedComparison.h"

#include <algorithm>
#include <chrono>
#include <optional>

namespace korvalo {

namespace {

using Clock = std::chrono::steady_clock;

// The server refused the row's values, or the row could not be made: the row's own fault.
bool isRowRefusal(const Exception& e) {
    if (const auto* u = dynamic_cast<const EUniError*>(&e)) return u->Kind() == Fault::Row;
    return dynamic_cast<const EDatabaseError*>(&e) != nullptr || dynamic_cast<const EConvertError*>(&e) != nullptr;
}

// Another run of the same table is found in use.
KORVALO_DECLARE_EXCEPTION(ETableBusy, Exception);

// Holds the table against every other run, from this program or another machine, for as long as
// the run lasts; the server releases it with the connection if the run dies. Meanwhile the server
// ends the session once it has heard nothing of it for the stall bound (its wait_timeout), as the
// run gives up a link that long silent: a run whose client vanished where no KILL reaches the
// session holds the table, its locks and its transaction no longer. While it takes rows a run is
// never silent for long (KeepAlive); between runs, where a window's connection may wait for hours,
// the server's own wait_timeout applies again.
class TableLock {
public:
    explicit TableLock(TUniTable& target) : connection_(target.Connection()) {
        name_ = "korvalo." + connection_.Database() + "." + target.TableName();
        // Lock names are limited to 64 characters. The hash must be the same wherever a run starts,
        // so that a window and a scheduled run on other machines still exclude each other.
        if (name_.size() > 64) name_ = "korvalo." + ServerSha1(connection_, name_);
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
        try {
            const int stall = std::max(connection_.Options().stallTimeoutSeconds, 1);
            connection_.Use([&](Client& client) { client.Execute("SET SESSION wait_timeout = " + std::to_string(stall)); });
            interval_ = std::chrono::milliseconds(stall * 1000 / 3);
        } catch (...) {
            release();
            throw;
        }
    }
    ~TableLock() { release(); }
    TableLock(const TableLock&) = delete;

    // A run that only takes rows for a while (a merge writes nothing until it has them all) is
    // still heard of, three times within the bound. Its batches and reads are heard as well: the
    // link speaks only when nothing else has for that long, and never beside a batch in flight.
    void KeepAlive() {
        if (connection_.Silence() < interval_) return;
        connection_.Use([](Client& client) { client.Execute("DO 0"); });
    }
    TableLock& operator=(const TableLock&) = delete;

private:
    void release() noexcept {
        if (!connection_.Connected()) return;
        try {
            connection_.Use([](Client& client) { client.Execute("SET SESSION wait_timeout = @@global.wait_timeout"); });
            const Value params[] = {FromUtf8(name_)};
            QueryRows(connection_, "SELECT RELEASE_LOCK(?)", params);
        } catch (...) {
        }
    }

    TUniConnection& connection_;
    std::string name_;
    Clock::duration interval_{};
};

// Between rows: repaints and dispatches window messages at most every 15 ms (a person sees no
// difference, and the toolkit's event loop no longer costs more than the rows), and keeps the
// table lock's session alive.
class Pacer {
public:
    Pacer(TransferView& view, std::optional<TableLock>& lock) : view_(view), lock_(lock) {}
    void Tick() {
        const Clock::time_point now = Clock::now();
        if (now - last_ < std::chrono::milliseconds(15)) return;
        view_.ProcessMessages();
        if (lock_) lock_->KeepAlive();
        last_ = now;
    }
    void Now() {
        view_.ProcessMessages();
        last_ = Clock::now();
    }

private:
    TransferView& view_;
    std::optional<TableLock>& lock_;
    Clock::time_point last_{};
};

// The target binding as the batches see it.
class BindingRows final : public HeldRows {
public:
    BindingRows(TUniTable& target, const CommandDef& def) : target_(target), def_(def) {}
    std::size_t Count() const override { return static_cast<std::size_t>(target_.RecordCount()); }
    std::size_t Cuts() const override { return target_.CutCount(); }
    void Forget(std::size_t rows) override { target_.ForgetRows(rows); }
    RowName NameOf(std::size_t row) const override {
        return HeldRowName(target_, row, def_.codeColumn, def_.nameColumn);
    }
    RowName NewRowName() const { return korvalo::NewRowName(target_, def_.codeColumn, def_.nameColumn); }

private:
    TUniTable& target_;
    const CommandDef& def_;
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
    summary.sqlServer = source.Connection().Server();
    summary.sqlDatabase = source.Connection().Database();
    summary.mysqlServer = target.Connection().Server();
    summary.mysqlDatabase = target.Connection().Database();
    summary.started = UtcNow();
    const Clock::time_point start = Clock::now();

    WriterContext context{target,  command.clearer,    def.clearingStatement,     def.codeColumn,
                          def.nameColumn, summary, options.removeGone, options.maxRemovedPercent,
                          options.settingsPath, options.limitOption, {}, {}, {},
                          CompareStateFolder(options.historyPath), options.fullCompareEverySeconds};
    // Rows refused while a writer applies what it held are the batches' to log and count, like any
    // refusal; the batches are made after the writer they feed.
    RowBatches* batchesOfRun = nullptr;
    context.refused = [&batchesOfRun](const Exception& e, const RowName& row) {
        return batchesOfRun->RefusedWhileApplying(e, row);
    };
    context.notice = [&view](const std::string& text) { view.AddDuplicateNotice(FromUtf8(text)); };
    // A plan the view keeps to show before anything is written ends the run as previewed.
    bool previewed = false;
    context.confirmPlan = [&view, &previewed](const MergePlan& plan) {
        previewed = !view.ConfirmPlan(plan);
        return !previewed;
    };
    std::unique_ptr<TargetWriter> writer = MakeWriter(way, context);
    std::optional<TableLock> lock;
    Pacer pacer(view, lock);
    BindingRows binding(target, def);
    RowBatches batches(*writer, binding, view, def.guarded);
    batchesOfRun = &batches;
    Clock::duration writing{};

    auto finishSummary = [&](RunResult result) {
        summary.result = result;
        summary.written = writer->Written();
        summary.duplicates = batches.Counts().duplicates;
        summary.skipped = batches.Counts().skipped;
        summary.refused = batches.Counts().refused;
        summary.refusals = batches.Refusals();
        const std::size_t discarded = batches.DiscardedCuts();
        summary.cut = target.CutCount() >= discarded ? target.CutCount() - discarded : 0;
        summary.tableChanged = writer->TableChanged();
        if (summary.tableChanged == TableChange::Unknown) summary.tableChangedReason = writer->TableState();
        summary.ended = UtcNow();
        summary.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        summary.writeSeconds = std::chrono::duration<double>(writing + batches.WriterTime()).count();
        AppendRunHistory(options.historyPath, summary);
    };
    // Times the writer's share of the run outside the batches.
    auto timed = [&](auto&& work) {
        const Clock::time_point begin = Clock::now();
        work();
        writing += Clock::now() - begin;
    };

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

        for (std::int32_t i = 1; i <= total; ++i) {
            if (view.StopRequested()) {
                stopped = true;
                break;
            }
            view.SetProgress(std::to_string(source.RecordCount()) + " / " + std::to_string(i));
            view.RowProgress(i, total);
            pacer.Tick();

            batches.Begin(i);
            if (auto notice = rule.DuplicateNotice(row, target)) {
                batches.Duplicate(std::move(*notice));
            } else {
                try {
                    if (auto assignments = rule.Build(row)) {
                        AssignRow(target, *assignments);
                        batches.Add();
                    } else {
                        batches.Skipped();
                    }
                } catch (const Exception& e) {
                    if (!def.guarded || !isRowRefusal(e)) throw;
                    // Named by the row as it was made, before it goes.
                    const RowName name = binding.NewRowName();
                    target.Cancel();
                    batches.Refused(e, name);
                }
                pacer.Tick();
            }
            source.Next();

            if (!batches.Due(i == total)) continue;
            // A refused batch sends the run back to a row of it.
            if (const std::optional<std::int32_t> resume = batches.Flush(i == total)) {
                i = *resume - 1;
                if (*resume <= total) source.GoTo(static_cast<std::size_t>(*resume - 1));
            }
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
        const auto* lost = dynamic_cast<const EUniError*>(&e);
        if (dynamic_cast<const ETableBusy*>(&e)) {
            result = RunResult::Busy;
        } else if (view.StopRequested() && lost && lost->Kind() == Fault::LinkLost) {
            // A stop that could not wait for a blocked link cut it: the run was stopped.
            result = RunResult::Stopped;
            message = Say("Aktarım, bir bağlantıyı beklerken durduruldu; bağlantı kapatıldı.",
                          "The run was stopped while it was waiting on a link; the link was closed.") +
                      "\n" + writer->TableState();
        } else {
            if (dynamic_cast<const ERemovalLimit*>(&e)) result = RunResult::RefusedByLimit;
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
    } catch (const std::exception& e) {
        // A program fault, not the server's: it still ends the run as any failure does, with its
        // record and what the table holds, in the operator's language.
        writer->Abandon();
        lock.reset();
        const bool misuse = dynamic_cast<const EConnectionMisuse*>(&e) != nullptr;
        summary.message = Say("Beklenmeyen bir hata aktarımı bitirdi: ", "An unexpected failure ended the run: ") +
                          WithFullStop(e.what()) + "\n" + writer->TableState();
        finishSummary(RunResult::Failed);
        pacer.Now();
        throw ETransferFailed(summary.message, misuse ? "EConnectionMisuse" : "std::exception", summary);
    } catch (...) {
        writer->Abandon();
        lock.reset();
        summary.message = "An unexpected failure ended the run";
        finishSummary(RunResult::Failed);
        throw;
    }
    lock.reset();
    if (previewed) {
        finishSummary(RunResult::Previewed);
        pacer.Now();
        return summary;
    }
    finishSummary(batches.Counts().refused > 0 ? RunResult::DoneRefusals : RunResult::Done);
    pacer.Now();
    view.ShowClosingMessage(std::string(def.closingMessage));
    return summary;
}

}  // namespace korvalo
