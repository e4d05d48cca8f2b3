#include "transfer/TransferRun.h"

#include "base/Exception.h"
#include "db/TUniTable.h"

namespace korvalo {

namespace {

std::string errorEntry(const Exception& e) {
    return "Exception class name = " + std::string(e.ClassName()) + "\r\nException message = " + e.Message();
}

}  // namespace

bool RunTransfer(const TransferCommand& command, TransferView& view) {
    TUniTable& source = command.source;
    TUniTable& target = command.target;

    if (command.clearsPanes) view.ClearPanes();

    // Nothing is emptied until the source has been read and the target has been found fit.
    source.Close();
    source.Open();
    target.VerifyFields();

    command.clearer.Close();
    command.clearer.SetSQL(std::string(command.clearingStatement));
    command.clearer.Execute();

    target.Close();
    target.Open();

    view.SetProgress(std::to_string(source.RecordCount()));
    source.First();
    const std::int32_t total = source.RecordCount();
    const DataSetRow row(source);

    for (std::int32_t i = 1; i <= total; ++i) {
        if (view.StopRequested()) return false;
        view.SetProgress(std::to_string(source.RecordCount()) + " / " + std::to_string(i));
        view.ProcessMessages();

        if (auto notice = command.rule.DuplicateNotice(row, target)) {
            view.AddDuplicateNotice(*notice);
            source.Next();
            continue;
        }

        if (command.guarded) {
            try {
                if (auto assignments = command.rule.Build(row)) WriteRow(target, *assignments);
            } catch (const Exception& e) {
                view.AddErrorEntry(errorEntry(e));
                target.Cancel();
            }
        } else if (auto assignments = command.rule.Build(row)) {
            WriteRow(target, *assignments);
        }

        view.ProcessMessages();
        source.Next();
    }

    if (view.StopRequested()) return false;
    view.ShowClosingMessage(std::string(command.closingMessage));
    return true;
}

}  // namespace korvalo
