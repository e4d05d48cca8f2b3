/*
 * Shows a merge's plan in a modal dialog: counts of added, changed, removed and unchanged rows,
 * notes for a plan shown again or refused, and a searchable table of its rows. PlanRowsModel turns
 * each MergePreview row into four text columns, and a QSortFilterProxyModel over it filters on
 * every column, ignoring case, once typing in the search box pauses. The model keeps a reference
 * to the rows of the dialog's own copy of the plan, not a copy of them. Only a plan without a
 * refusal gets a button that accepts; ShownRows reads back what the filter leaves visible.
 */
#include "ui/PlanDialog.h"

#include "transfer/merge/RemovalGuard.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

namespace korvalo {

namespace {

// ColumnCount follows the last real column, so it is the number of columns; the model, the header,
// the widths and ShownRows all index by these values.
enum Column { KindColumn, CodeColumn, NameColumn, ChangesColumn, ColumnCount };

QString kindText(MergePreview::Kind kind)
{
    switch (kind) {
        case MergePreview::Kind::Added: return QStringLiteral("eklenecek");
        case MergePreview::Kind::Changed: return QStringLiteral("değişecek");
        case MergePreview::Kind::Removed: return QStringLiteral("silinecek");
    }
    // Reached only for a Kind value outside the three cases, which shows as an empty cell.
    return {};
}

// Each change becomes "column: before → after", joined by "; "; a row with no changes gives an
// empty string.
QString changesText(const MergePreview::Row& row)
{
    QStringList changes;
    for (const MergePreview::Change& change : row.changes) {
        changes << QStringLiteral("%1: %2 → %3")
                       .arg(QString::fromStdString(change.column), QString::fromStdString(change.before),
                            QString::fromStdString(change.after));
    }
    return changes.join(QStringLiteral("; "));
}

QString count(std::size_t n)
{
    return QString::fromStdString(GroupedCount(n));
}

// Searching 100,000 rows on every key press would make typing stutter.
constexpr int kSearchDelayMilliseconds = 150;

}  // namespace

PlanRowsModel::PlanRowsModel(const std::vector<MergePreview::Row>& rows, QObject* parent)
    : QAbstractTableModel(parent), rows_(rows)
{
}

int PlanRowsModel::rowCount(const QModelIndex& parent) const
{
    // A flat table: only the invisible root has children, so any valid parent gets zero rows and
    // zero columns.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int PlanRowsModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant PlanRowsModel::data(const QModelIndex& index, int role) const
{
    // The tooltip gives the same text as the cell, so a changes cell cut off by the column's width
    // can still be read whole.
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole)
        return {};
    const MergePreview::Row& row = rows_[static_cast<std::size_t>(index.row())];
    switch (index.column()) {
        case KindColumn: return kindText(row.kind);
        case CodeColumn: return QString::fromStdString(row.code);
        case NameColumn: return QString::fromStdString(row.name);
        case ChangesColumn: return changesText(row);
        default: return {};
    }
}

QVariant PlanRowsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Vertical headers and other roles are left to the base class.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
        case KindColumn: return QStringLiteral("İşlem");
        case CodeColumn: return QStringLiteral("Kod");
        case NameColumn: return QStringLiteral("Ad");
        case ChangesColumn: return QStringLiteral("Değişiklik (eski → yeni)");
        default: return {};
    }
}

PlanDialog::PlanDialog(const MergePreview& plan, bool changed, QWidget* parent) : QDialog(parent), plan_(plan)
{
    setObjectName(QStringLiteral("PlanDialog"));
    setWindowTitle(QStringLiteral("Birleştirme önizlemesi: %1").arg(QString::fromStdString(plan_.table)));
    // Application-modal, so no other window takes input while the operator reads the plan.
    setWindowModality(Qt::ApplicationModal);
    resize(760, 520);

    auto* layout = new QVBoxLayout(this);
    // The promise that nothing is written before "Uygula" is pressed is made only for a plan that
    // can be written; a refused plan gets a plain heading.
    auto* heading = new QLabel(
        plan_.refusal.empty()
            ? QStringLiteral("%1 tablosuna yazılacaklar. Hiçbir şey, \"Uygula\" düğmesine basılmadan yazılmaz.")
                  .arg(QString::fromStdString(plan_.table))
            : QStringLiteral("%1 tablosu için birleştirme planı.").arg(QString::fromStdString(plan_.table)),
        this);
    heading->setWordWrap(true);
    layout->addWidget(heading);

    Counts = new QLabel(QStringLiteral("Eklenecek: %1    Değişecek: %2    Silinecek: %3    Aynı kalacak: %4")
                            .arg(count(plan_.added), count(plan_.changed), count(plan_.removed),
                                 count(plan_.unchanged)),
                        this);
    Counts->setObjectName(QStringLiteral("Counts"));
    QFont bold = Counts->font();
    bold.setBold(true);
    Counts->setFont(bold);
    layout->addWidget(Counts);

    Note = new QLabel(this);
    Note->setObjectName(QStringLiteral("Note"));
    Note->setWordWrap(true);
    Note->setTextFormat(Qt::PlainText);
    QStringList notes;
    if (changed) {
        notes << QStringLiteral("Önizlemeden sonra kaynak ya da tablo değişti; hiçbir şey yazılmadı. Aşağıdaki, "
                                "şimdiki duruma göre yeni plandır.");
    }
    if (!plan_.refusal.empty()) {
        // A refusal is followed by the statement that the table was not touched.
        notes << QString::fromStdString(plan_.refusal)
              << QStringLiteral("Bu plan yazılamaz; %1 tablosuna dokunulmadı.").arg(QString::fromStdString(plan_.table));
    }
    Note->setText(notes.join(QStringLiteral("\n\n")));
    // Hidden when there is neither a change since the last plan nor a refusal to report.
    Note->setVisible(!notes.isEmpty());
    if (!plan_.refusal.empty() || changed)
        Note->setStyleSheet(QStringLiteral("color: #a00000;"));
    layout->addWidget(Note);

    Search = new QLineEdit(this);
    Search->setObjectName(QStringLiteral("Search"));
    Search->setPlaceholderText(QStringLiteral("Ara: kod, ad ya da değer"));
    Search->setClearButtonEnabled(true);
    layout->addWidget(Search);

    model_ = new PlanRowsModel(plan_.rows, this);
    filter_ = new QSortFilterProxyModel(this);
    filter_->setSourceModel(model_);
    // Key column -1 matches the search text against all four columns, so a code, a name or an old
    // or new value each finds the row.
    filter_->setFilterKeyColumn(-1);
    filter_->setFilterCaseSensitivity(Qt::CaseInsensitive);
    List = new QTableView(this);
    List->setObjectName(QStringLiteral("List"));
    List->setModel(filter_);
    List->setSelectionBehavior(QAbstractItemView::SelectRows);
    List->setEditTriggers(QAbstractItemView::NoEditTriggers);
    List->verticalHeader()->hide();
    // Rows of one height need no measuring: a list of 100,000 rows opens at once.
    List->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    List->verticalHeader()->setDefaultSectionSize(List->fontMetrics().height() + 6);
    List->setWordWrap(false);
    List->horizontalHeader()->setStretchLastSection(true);
    List->setColumnWidth(KindColumn, 90);
    List->setColumnWidth(CodeColumn, 130);
    List->setColumnWidth(NameColumn, 220);
    layout->addWidget(List, 1);

    searchDelay_.setSingleShot(true);
    searchDelay_.setInterval(kSearchDelayMilliseconds);
    // Each keystroke restarts the single-shot timer: typing "abc" quickly filters once, 150 ms
    // after the "c"; qOverload<> picks the start without arguments, which keeps the interval set
    // above.
    connect(Search, &QLineEdit::textChanged, &searchDelay_, qOverload<>(&QTimer::start));
    connect(&searchDelay_, &QTimer::timeout, this,
            [this] { filter_->setFilterFixedString(Search->text()); });

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    // A refused plan gets no Apply button, so it can only be closed and Apply stays nullptr.
    if (plan_.refusal.empty()) {
        Apply = new QPushButton(QStringLiteral("Uygula"), this);
        Apply->setObjectName(QStringLiteral("Apply"));
        Apply->setAutoDefault(false);
        connect(Apply, &QPushButton::clicked, this, &QDialog::accept);
        buttons->addWidget(Apply);
    }
    Cancel = new QPushButton(plan_.refusal.empty() ? QStringLiteral("Vazgeç") : QStringLiteral("Kapat"), this);
    Cancel->setObjectName(QStringLiteral("Cancel"));
    connect(Cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(Cancel);
    layout->addLayout(buttons);
    // No default button: Enter in the search box must neither write nor close. Writing takes a
    // deliberate press of "Uygula"; Escape declines.
    Cancel->setAutoDefault(false);
    // Focus starts on the declining button, so a stray Space press closes the dialog rather than
    // writing.
    Cancel->setFocus();
}

// Walks the proxy, not the model, so only the rows the current filter leaves are listed, each as
// its four display texts in column order; a search typed within the last 150 ms is not applied
// yet.
QStringList PlanDialog::ShownRows() const
{
    QStringList rows;
    for (int r = 0; r < filter_->rowCount(); ++r) {
        QStringList cells;
        for (int c = 0; c < ColumnCount; ++c)
            cells << filter_->data(filter_->index(r, c)).toString();
        rows << cells.join(QLatin1Char('|'));
    }
    return rows;
}

}  // namespace korvalo
