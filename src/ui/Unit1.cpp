#include "ui/Unit1.h"

#include "app/Application.h"
#include "base/Settings.h"
#include "base/StrToInt.h"
#include "bindings/Bindings.h"
#include "db/TUniConnection.h"
#include "db/TUniTable.h"
#include "transfer/merge/RemovalGuard.h"
#include "transfer/SiteOptions.h"
#include "transfer/TransferCommands.h"
#include "transfer/TransferRun.h"
#include "ui/AutoSizeLabel.h"
#include "ui/OffThread.h"
#include "ui/PlanDialog.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QTimer>
#include <QFrame>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QThread>

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>

namespace korvalo {

TForm1* Form1 = nullptr;

namespace {

// The layout is in pixels at 96 dpi for a 774 x 609 client area.
constexpr int kDesignClientWidth = 774;
constexpr int kDesignClientHeight = 609;
constexpr int kStatusStripHeight = 41;
constexpr int kConnectionPanelHeight = 184;
constexpr int kLowerPaneHeight = 124;
constexpr int kBottomStripHeight = 53;
// What the fixed regions take from the client height; the upper pane gets the rest.
constexpr int kFixedRegionsHeight =
    kStatusStripHeight + kConnectionPanelHeight + kLowerPaneHeight + kBottomStripHeight;
static_assert(kFixedRegionsHeight == 402);

constexpr int kTransferButtonWidth = 120;
constexpr int kTransferButtonHeight = 40;

// The transfer buttons are anchored to no edge: each keeps its centre at the same fraction of the
// bottom strip as at design size, left to right Button2, Button4, Button6, Button5.
struct FloatingButton {
    QPushButton* TForm1::*button;
    int centreX;  // of kDesignClientWidth
    int centreY;  // of kBottomStripHeight
};
constexpr FloatingButton kTransferButtons[] = {
    {&TForm1::Button2, 301, 27},
    {&TForm1::Button4, 441, 27},
    {&TForm1::Button6, 574, 27},
    {&TForm1::Button5, 700, 27},
};

// Scales value by numerator / denominator, rounding to the nearest pixel.
int Scale(int value, int numerator, int denominator)
{
    return static_cast<int>(std::lround(static_cast<double>(value) * numerator / denominator));
}

// Tahoma is the design font; where it is missing fontconfig picks its substitute.
QFont Tahoma(int pixelSize)
{
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(pixelSize);
    return font;
}

QFrame* MakePanel(const char* name, QWidget* parent)
{
    auto* panel = new QFrame(parent);
    panel->setObjectName(QLatin1String(name));
    panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
    panel->setLineWidth(1);
    return panel;
}

AutoSizeLabel* MakeLabel(const char* name, const QString& text, int left, int top, QWidget* parent)
{
    auto* label = new AutoSizeLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    label->setFont(Tahoma(16));
    label->move(left, top);
    return label;
}

QLineEdit* MakeEdit(const char* name, const QString& text, const QRect& geometry, QWidget* parent)
{
    auto* edit = new QLineEdit(text, parent);
    edit->setObjectName(QLatin1String(name));
    edit->setFont(Tahoma(16));
    edit->setGeometry(geometry);
    // The text starts at the left, as typed, whatever the box's width.
    edit->setCursorPosition(0);
    return edit;
}

QPushButton* MakeButton(const char* name, const QString& text, const QRect& geometry,
                        QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QLatin1String(name));
    button->setGeometry(geometry);
    // Enter on a focused button presses it, as Space does.
    button->setAutoDefault(true);
    return button;
}

QPlainTextEdit* MakePane(const char* name, QWidget* parent)
{
    auto* pane = new QPlainTextEdit(parent);
    pane->setObjectName(QLatin1String(name));
    pane->setFont(Tahoma(16));
    pane->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    pane->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    pane->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Tab walks on to the next control instead of typing a tab into the log.
    pane->setTabChangesFocus(true);
    return pane;
}

const QString kDots15 = QStringLiteral("...............");
const QString kDots14 = QStringLiteral("..............");

// How long a stopped run may take to reach its next row or batch before its links are cut; with
// the cleaning up after a cut, the run ends within two seconds of the answer.
constexpr int kStopGraceMilliseconds = 1000;

// What an atomic run or a merge did, for the closing box: one line, in the window's language.
std::string CountsLine(const RunSummary& s)
{
    std::string line = s.mode == ModeName(WriteMode::Merge)
                           ? GroupedCount(s.merge.added) + " eklendi, " + GroupedCount(s.merge.changed) +
                                 " değişti, " + GroupedCount(s.merge.removed) + " silindi, " +
                                 GroupedCount(s.merge.unchanged) + " aynı kaldı"
                           : "Tablo yeniden kuruldu: " + GroupedCount(s.written) + " eklendi";
    line += ", " + GroupedCount(s.refused) + " reddedildi";
    if (s.cut > 0)
        line += ", " + GroupedCount(s.cut) + " metin kesildi";
    return line;
}

}  // namespace

TForm1::TForm1(const Settings& settings, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Korvalo"));
    setFont(Tahoma(11));

    createStatusStrip();
    createConnectionPanel(settings);
    createPanes();
    createBottomStrip();
    chainTabOrder();
    connectHandlers();
    createComponents(settings);

    resize(kDesignClientWidth, kDesignClientHeight);
    placeRegions(kDesignClientWidth, kDesignClientHeight);
    Button2->setFocus();
}

TForm1::~TForm1() = default;

void TForm1::createStatusStrip()
{
    Panel2 = MakePanel("Panel2", this);
    Label1 = MakeLabel("Label1", kDots15, 16, 5, Panel2);
    Label2 = MakeLabel("Label2", kDots14, 160, 5, Panel2);
}

void TForm1::createConnectionPanel(const Settings& settings)
{
    Panel3 = MakePanel("Panel3", this);

    Label3 = MakeLabel("Label3", QStringLiteral("Sql"), 16, 22, Panel3);
    SqlEdit = MakeEdit("SqlEdit", QString::fromStdString(settings.SqlServerAddress()),
                       QRect(48, 14, 200, 27), Panel3);
    Button1 = MakeButton("Button1", QStringLiteral("Bağlan"), QRect(254, 16, 75, 25), Panel3);

    ComboBox1 = new QComboBox(Panel3);
    ComboBox1->setObjectName(QStringLiteral("ComboBox1"));
    ComboBox1->setFont(Tahoma(15));
    ComboBox1->setEditable(true);
    // Typing a name uses it once; it does not join the list.
    ComboBox1->setInsertPolicy(QComboBox::NoInsert);
    ComboBox1->addItems({QStringLiteral("dorvika2008"), QStringLiteral("dorvikaweb")});
    ComboBox1->setCurrentText(QString::fromStdString(settings.sqlDatabase));
    ComboBox1->setGeometry(48, 47, 200, 26);

    Label4 = MakeLabel("Label4", QStringLiteral("Mysql "), 401, 11, Panel3);
    MysqlEdit = MakeEdit("MysqlEdit", QString::fromStdString(settings.mysqlServer), QRect(456, 5, 200, 27), Panel3);
    Button3 = MakeButton("Button3", QStringLiteral("Bağlan"), QRect(662, 6, 75, 25), Panel3);

    Label6 = MakeLabel("Label6", QStringLiteral("Mysql Data"), 360, 46, Panel3);
    mysqldataEdit =
        MakeEdit("mysqldataEdit", QString::fromStdString(settings.mysqlDatabase), QRect(456, 38, 200, 27), Panel3);
    Label7 = MakeLabel("Label7", QStringLiteral("Mysql user"), 360, 79, Panel3);
    mysqlUseredit =
        MakeEdit("mysqlUseredit", QString::fromStdString(settings.mysqlUser), QRect(456, 71, 200, 27), Panel3);
    Label8 = MakeLabel("Label8", QStringLiteral("Mysql Şifre"), 360, 112, Panel3);
    mysqlSifreEdit = MakeEdit("mysqlSifreEdit", QString::fromStdString(settings.mysqlPassword),
                              QRect(456, 104, 200, 27), Panel3);
    // Passwords are never shown in the clear, not even the site's default.
    mysqlSifreEdit->setEchoMode(QLineEdit::Password);
    Label9 = MakeLabel("Label9", QStringLiteral("Mysql Port"), 360, 145, Panel3);
    mysqlportEdit =
        MakeEdit("mysqlportEdit", QString::number(settings.mysqlPort), QRect(456, 137, 200, 27), Panel3);
}

void TForm1::createPanes()
{
    Memo1 = MakePane("Memo1", this);
    Memo2 = MakePane("Memo2", this);
}

void TForm1::createBottomStrip()
{
    Panel1 = MakePanel("Panel1", this);
    Label5 = MakeLabel("Label5", kDots15, 27, 8, Panel1);
    const QRect size(0, 0, kTransferButtonWidth, kTransferButtonHeight);
    Button2 = MakeButton("Button2", QStringLiteral("Dweb Stok Aktar"), size, Panel1);
    Button4 = MakeButton("Button4", QStringLiteral("D2008  Stok Aktar"), size, Panel1);
    Button6 = MakeButton("Button6", QStringLiteral("cari aktar yuvarla "), size, Panel1);
    Button5 = MakeButton("Button5", QStringLiteral("D2008Cari aktar"), size, Panel1);
}

// Tab visits the transfer buttons first, then the connection panel, then the two panes; the
// transfer buttons are visited in an order that differs from their order on screen.
void TForm1::chainTabOrder()
{
    QWidget* const order[] = {
        Button2,        Button4,       Button5,       Button6,
        SqlEdit,        Button1,       ComboBox1,     mysqlportEdit,
        mysqlSifreEdit, mysqlUseredit, mysqldataEdit, Button3,
        MysqlEdit,      Memo1,         Memo2,
    };
    for (std::size_t i = 1; i < std::size(order); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);
}

void TForm1::connectHandlers()
{
    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
    connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
    connect(Button4, &QPushButton::clicked, this, &TForm1::Button4Click);
    connect(Button5, &QPushButton::clicked, this, &TForm1::Button5Click);
    connect(Button6, &QPushButton::clicked, this, &TForm1::Button6Click);
}

void TForm1::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeRegions(event->size().width(), event->size().height());
}

// Status strip and connection panel hang from the top, lower pane and bottom strip from the
// bottom; only the upper pane's height follows the window's.
void TForm1::placeRegions(int clientWidth, int clientHeight)
{
    Panel2->setGeometry(0, 0, clientWidth, kStatusStripHeight);
    Panel3->setGeometry(0, kStatusStripHeight, clientWidth, kConnectionPanelHeight);
    const int upperPaneTop = kStatusStripHeight + kConnectionPanelHeight;
    const int upperPaneHeight = std::max(0, clientHeight - kFixedRegionsHeight);
    Memo1->setGeometry(0, upperPaneTop, clientWidth, upperPaneHeight);
    const int bottomStripTop = clientHeight - kBottomStripHeight;
    Memo2->setGeometry(0, bottomStripTop - kLowerPaneHeight, clientWidth, kLowerPaneHeight);
    Panel1->setGeometry(0, bottomStripTop, clientWidth, kBottomStripHeight);

    for (const FloatingButton& floating : kTransferButtons) {
        QPushButton* button = this->*floating.button;
        const int centreX = Scale(floating.centreX, clientWidth, kDesignClientWidth);
        const int centreY = Scale(floating.centreY, kBottomStripHeight, kBottomStripHeight);
        button->move(centreX - kTransferButtonWidth / 2, centreY - kTransferButtonHeight / 2);
    }
}

void TForm1::setProgress(const QString& text)
{
    Label5->setText(text);
}

void TForm1::clearPane(QPlainTextEdit* pane)
{
    pane->clear();
}

void TForm1::addPaneEntry(QPlainTextEdit* pane, const QString& text)
{
    // A lone CR would also break the line in the document, so CR LF must become one break.
    QString lines = text;
    lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    pane->appendPlainText(lines);
    pane->moveCursor(QTextCursor::End);
    pane->ensureCursorVisible();
}

namespace {

std::string utf8(const QString& text) { return text.toStdString(); }

std::unique_ptr<TUniTable> MakeTable(const bindings::BindingDef& def, TUniConnection& connection)
{
    return std::make_unique<TUniTable>(std::string(def.name), connection, std::string(def.table), def.fields);
}

}  // namespace

void TForm1::createComponents(const Settings& settings)
{
    const ClientOptions options = ClientOptionsFor(settings);
    runOptions_.mode = ParseWriteMode(settings.transferMode).value_or(WriteMode::Rows);
    runOptions_.historyPath = settings.runsLog;
    runOptions_.fullCompareEverySeconds = settings.fullCompareEverySeconds;
    runOptions_.removeGone = settings.mergeRemoved == "delete";
    runOptions_.maxRemovedPercent = settings.maxRemovedPercent;
    runOptions_.settingsPath = settings.path.empty() ? Settings::DefaultPath() : settings.path;
    mergePreview_ = settings.mergePreview;
    view_ = new WindowView(*this);

    CnnSql = std::make_unique<TUniConnection>(std::string(SQLServerUniProvider1.ProviderName), options);
    CnnSql->SetServer(settings.lanAddress);
    CnnSql->SetDatabase("DorvikaWeb");
    CnnSql->SetUsername("sa");
    CnnSql->SetPassword(settings.sqlServerPassword);
    CnnSql->AfterConnect = [this](TUniConnection&) { onWindowThread(&TForm1::CnnSqlAfterConnect); };
    CnnSql->AfterDisconnect = [this](TUniConnection&) { onWindowThread(&TForm1::CnnSqlAfterDisconnect); };

    CnnMysql = std::make_unique<TUniConnection>(std::string(MySQLUniProvider1.ProviderName), options);
    CnnMysql->SetServer(settings.lanAddress);
    CnnMysql->SetDatabase("velkandb");
    CnnMysql->SetUsername("root");
    CnnMysql->AfterConnect = [this](TUniConnection&) { onWindowThread(&TForm1::CnnMysqlAfterConnect); };
    CnnMysql->AfterDisconnect = [this](TUniConnection&) { onWindowThread(&TForm1::CnnMysqlAfterDisconnect); };

    StokKart = MakeTable(bindings::kStokKart, *CnnSql);
    SKart = MakeTable(bindings::kSKart, *CnnSql);
    Kart = MakeTable(bindings::kKart, *CnnSql);
    urunler = MakeTable(bindings::kUrunler, *CnnMysql);
    cari_kart = MakeTable(bindings::kCariKart, *CnnMysql);
    UniQuery1 = std::make_unique<TUniQuery>("UniQuery1", *CnnMysql);
    UniQuery2 = std::make_unique<TUniQuery>("UniQuery2", *CnnMysql);
}

// While a login or a run goes on: the six buttons that would start another are disabled, and come
// back however the work ends; a close asked for meanwhile happens then.
class TForm1::BusyState {
public:
    BusyState(TForm1& form, Work work) : form_(form)
    {
        form_.work_ = work;
        // A disabled button passes its focus on, to a box that would then take the keys meant
        // for the button; the window keeps no focus instead, and the button gets it back.
        focused_ = form_.focusWidget();
        for (QPushButton* button : buttons()) {
            if (button == focused_)
                button->clearFocus();
            button->setEnabled(false);
        }
    }
    ~BusyState()
    {
        for (QPushButton* button : buttons())
            button->setEnabled(true);
        if (focused_ != nullptr && form_.focusWidget() == nullptr)
            focused_->setFocus();
        form_.work_ = Work::None;
        if (form_.closeRequested_)
            QTimer::singleShot(0, &form_, &QWidget::close);
    }
    BusyState(const BusyState&) = delete;
    BusyState& operator=(const BusyState&) = delete;

private:
    std::array<QPushButton*, 6> buttons() const
    {
        return {form_.Button2, form_.Button4, form_.Button5, form_.Button6, form_.Button1, form_.Button3};
    }

    TForm1& form_;
    QPointer<QWidget> focused_;
};

void TForm1::Button1Click()
{
    if (Busy())
        return;
    const std::string server = utf8(SqlEdit->text());
    const std::string database = utf8(ComboBox1->currentText());
    const BusyState busy(*this, Work::Login);
    RunOffWindowThread(
        [&] {
            CnnSql->SetServer(server);
            CnnSql->SetDatabase(database);
            CnnSql->Connect();
        },
        {CnnSql.get()});
}

void TForm1::Button3Click()
{
    if (Busy())
        return;
    const std::string server = utf8(MysqlEdit->text());
    const std::string database = utf8(mysqldataEdit->text());
    const std::string user = utf8(mysqlUseredit->text());
    const std::string password = utf8(mysqlSifreEdit->text());
    const std::string port = utf8(mysqlportEdit->text());
    const BusyState busy(*this, Work::Login);
    RunOffWindowThread(
        [&] {
            // Each value is set in the boxes' order: a bad port leaves the earlier settings applied.
            CnnMysql->SetServer(server);
            CnnMysql->SetDatabase(database);
            CnnMysql->SetUsername(user);
            CnnMysql->SetPassword(password);
            CnnMysql->SetPort(ParsePort(port));
            CnnMysql->Connect();
        },
        {CnnMysql.get()});
}

void TForm1::Button2Click()
{
    runTransfer("products-web");
}

void TForm1::Button4Click()
{
    runTransfer("products-2008");
}

void TForm1::Button5Click()
{
    runTransfer("accounts");
}

void TForm1::Button6Click()
{
    runTransfer("accounts-rounded");
}

TUniTable& TForm1::binding(const bindings::BindingDef& def)
{
    for (TUniTable* table : {StokKart.get(), SKart.get(), Kart.get(), urunler.get(), cari_kart.get()}) {
        if (table->Name() == def.name)
            return *table;
    }
    throw Exception("No binding is named " + std::string(def.name));
}

void TForm1::runTransfer(std::string_view commandName)
{
    if (Busy())
        return;
    const CommandDef& def = CommandNamed(commandName);
    const BusyState busy(*this, Work::Run);
    runningTable_ = std::string(def.target.table);
    const TransferCommand command{def, binding(def.source), binding(def.target), *UniQuery1};

    // A merge is first made up to its plan and shown; it is written by a second run, and only when
    // that run comes to the very same plan: the source and the table are read afresh, so a change
    // made meanwhile is caught, and no lock or transaction is held while the operator reads.
    const bool preview = runOptions_.mode == WriteMode::Merge && mergePreview_;
    WindowView::PlanRule rule = preview ? WindowView::PlanRule::Preview : WindowView::PlanRule::Write;
    std::uint64_t expected = 0;
    RunSummary summary;
    for (;;) {
        std::optional<MergePreview> plan;
        try {
            summary = runOnce(command, rule, expected);
            plan = view_->TakePlan();
        } catch (const ETransferFailed& failure) {
            plan = view_->TakePlan();
            // A refusal of the removal limit is shown with the plan it refuses.
            if (!plan || failure.Summary().result != RunResult::RefusedByLimit)
                throw;
            showPlan(*plan, rule == WindowView::PlanRule::WriteIfSame);
            return;
        }
        if (!plan || summary.result != RunResult::Previewed || closeRequested_)
            break;
        if (!showPlan(*plan, rule == WindowView::PlanRule::WriteIfSame)) {
            // The run that made the plan is in the history as previewed; the operator's answer
            // follows it, so that a merge nobody wrote is not read as one that failed.
            RunSummary declined = summary;
            declined.result = RunResult::Declined;
            declined.ended = UtcNow();
            AppendRunHistory(runOptions_.historyPath, declined);
            return;
        }
        rule = WindowView::PlanRule::WriteIfSame;
        expected = plan->fingerprint;
    }
    showClosingMessage(summary);
}

RunSummary TForm1::runOnce(const TransferCommand& command, WindowView::PlanRule rule, std::uint64_t expected)
{
    view_->Begin(rule, expected);
    // However the run ends, the window shows all it reported before anything else happens.
    struct Ended {
        WindowView& view;
        bool& runEnded;
        ~Ended()
        {
            runEnded = false;
            view.End();
        }
    } ended{*view_, runEnded_};
    RunSummary summary;
    try {
        RunOffWindowThread([&] { summary = RunTransfer(command, *view_, runOptions_); },
                           {CnnSql.get(), CnnMysql.get()}, [this] {
                               runEnded_ = true;
                               if (stopQuestion_ != nullptr)
                                   stopQuestion_->reject();
                           });
    } catch (const ETransferFailed& failure) {
        // A stop that had to cut a link: the operator is closing the window, which says enough.
        if (closeRequested_ && failure.Summary().result == RunResult::Stopped)
            return failure.Summary();
        throw;
    }
    return summary;
}

void TForm1::showClosingMessage(const RunSummary& summary)
{
    std::optional<std::string> text = view_->TakeClosingMessage();
    if (closeRequested_) {
        // The close question promised a stop, and the run ended on its own instead: while the
        // question was open, or past its last step that a stop ends. What it did is told before
        // the window closes.
        if (endedWhileAsked_ || summary.result == RunResult::Done || summary.result == RunResult::DoneRefusals)
            Application::Instance()->ShowMessage(QString::fromStdString(endedWhileClosing(summary, text)));
        return;
    }
    if (!text)
        return;
    if (summary.mode == ModeName(WriteMode::Merge) || summary.mode == ModeName(WriteMode::Atomic))
        *text += "\n" + CountsLine(summary);
    Application::Instance()->ShowMessage(QString::fromStdString(*text));
}

bool TForm1::showPlan(const MergePreview& plan, bool changed)
{
    PlanDialog dialog(plan, changed, this);
    return dialog.exec() == QDialog::Accepted && plan.refusal.empty();
}

std::string TForm1::endedWhileClosing(const RunSummary& summary, const std::optional<std::string>& closing) const
{
    std::string text = endedWhileAsked_
                           ? "Aktarım, pencere kapatılırken kendiliğinden bitti; durdurulacak bir şey kalmadı.\n"
                           : "Aktarım durdurulamadan bitti.\n";
    if (closing)
        text += *closing + "\n";
    if (summary.result == RunResult::Previewed)
        text += "Birleştirmenin planı hazırlandı; " + runningTable_ + " tablosuna hiçbir şey yazılmadı.";
    else if (summary.tableChanged == TableChange::Changed)
        text += runningTable_ + " tablosuna yazıldı: " + CountsLine(summary);
    else
        text += runningTable_ + " tablosunda değişecek bir şey yoktu: " + CountsLine(summary);
    return text + "\nPencere kapanıyor.";
}

TForm1::StopAnswer TForm1::confirmStop()
{
    // Ended a moment ago: there is nothing left to ask about.
    if (runEnded_)
        return StopAnswer::RunEnded;
    const QString table = QString::fromStdString(runningTable_);
    const QString text =
        runOptions_.mode == WriteMode::Atomic
            ? QStringLiteral("Aktarım sürüyor. Şimdi kapatılırsa aktarım durur ve %1 tablosu olduğu gibi kalır; "
                             "bu aktarımın hiçbir satırı yazılmaz.\n\nKapatılsın mı?")
                  .arg(table)
        : runOptions_.mode == WriteMode::Merge
            ? QStringLiteral("Aktarım sürüyor. Şimdi kapatılırsa birleştirme durur ve %1 tablosu olduğu gibi kalır; "
                             "bu aktarımın hiçbir değişikliği yazılmaz.\n\nKapatılsın mı?")
                  .arg(table)
            : QStringLiteral("Aktarım sürüyor. Şimdi kapatılırsa aktarım o anki satırdan sonra durur ve %1 tablosunda "
                             "yalnızca şimdiye kadar yazılan satırlar kalır.\n\nKapatılsın mı?")
                  .arg(table);
    QMessageBox box(QMessageBox::Question, Application::Instance()->Title(), text, QMessageBox::NoButton, this);
    QPushButton* yes = box.addButton(QStringLiteral("Evet"), QMessageBox::YesRole);
    box.setDefaultButton(box.addButton(QStringLiteral("Hayır"), QMessageBox::NoRole));
    stopQuestion_ = &box;
    box.exec();
    stopQuestion_ = nullptr;
    if (runEnded_)
        return StopAnswer::RunEnded;
    return box.clickedButton() == yes ? StopAnswer::Stop : StopAnswer::GoOn;
}

void TForm1::closeEvent(QCloseEvent* event)
{
    if (work_ == Work::None) {
        QWidget::closeEvent(event);
        return;
    }
    event->ignore();
    if (closeRequested_)
        return;
    if (work_ == Work::Login) {
        // Nothing is lost by ending a login: it is cut, and the window closes when it has ended.
        closeRequested_ = true;
        CnnSql->Interrupt();
        CnnMysql->Interrupt();
        return;
    }
    // The run goes on while the question is open.
    const StopAnswer answer = confirmStop();
    if (answer == StopAnswer::GoOn || work_ != Work::Run)
        return;
    closeRequested_ = true;
    if (answer == StopAnswer::RunEnded) {
        // Nothing is left to stop: the window says what the run did, then closes.
        endedWhileAsked_ = true;
        return;
    }
    view_->RequestStop();
    // A run waiting on a server does not see the stop: after a moment its links are cut, which
    // ends the wait as a lost link would.
    QTimer::singleShot(kStopGraceMilliseconds, this, [this] {
        if (work_ == Work::Run) {
            CnnSql->Interrupt();
            CnnMysql->Interrupt();
        }
    });
}

void TForm1::onWindowThread(void (TForm1::*handler)())
{
    if (QThread::currentThread() == thread())
        (this->*handler)();
    else
        QMetaObject::invokeMethod(this, handler, Qt::QueuedConnection);
}

void TForm1::CnnSqlAfterConnect()
{
    Label1->setText(QStringLiteral("Sql Bağlandı"));
}

void TForm1::CnnSqlAfterDisconnect()
{
    Label1->setText(QStringLiteral("Sql Bağlantı Yok"));
}

void TForm1::CnnMysqlAfterConnect()
{
    Label2->setText(QStringLiteral("Mysql Bağlandı"));
}

void TForm1::CnnMysqlAfterDisconnect()
{
    Label2->setText(QStringLiteral("Mysql Bağlantı Yok"));
}

}  // namespace korvalo
