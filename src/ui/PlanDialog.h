#pragma once

#include "transfer/merge/MergePlan.h"

#include <QAbstractTableModel>
#include <QDialog>
#include <QSortFilterProxyModel>
#include <QTimer>

class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

namespace korvalo {

// The rows a merge writes, one a line: what happens to it, its code, its name, and for a changed
// row each column that changes, old → new.
class PlanRowsModel final : public QAbstractTableModel {
    Q_OBJECT

public:
    explicit PlanRowsModel(const std::vector<MergePreview::Row>& rows, QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    const std::vector<MergePreview::Row>& rows_;
};

// A merge's plan before anything is written: how many rows it adds, changes, removes and leaves
// alone, and the rows it writes, to scroll and search. "Uygula" accepts it, "Vazgeç" declines it.
// A plan the removal limit refuses is shown with the refusal and cannot be accepted.
class PlanDialog final : public QDialog {
    Q_OBJECT

public:
    // changed: the plan shown before was not written, because the source or the table changed
    // after it was made; this is the plan as it stands now.
    PlanDialog(const MergePreview& plan, bool changed, QWidget* parent);

    QLabel* Counts = nullptr;
    QLabel* Note = nullptr;     // why the plan is shown again, or why it cannot be written; may be hidden
    QLineEdit* Search = nullptr;
    QTableView* List = nullptr;
    QPushButton* Apply = nullptr;  // "Uygula"; nullptr when the plan is refused
    QPushButton* Cancel = nullptr; // "Vazgeç", or "Kapat" for a refused plan

    // The rows the list shows now, as "kind|code|name|changes" lines.
    QStringList ShownRows() const;

private:
    MergePreview plan_;
    PlanRowsModel* model_ = nullptr;
    QSortFilterProxyModel* filter_ = nullptr;
    QTimer searchDelay_;
};

}  // namespace korvalo
