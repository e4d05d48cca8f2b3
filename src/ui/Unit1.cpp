#include "ui/Unit1.h"

#include "app/Application.h"
#include "base/Settings.h"
#include "base/StrToInt.h"
#include "bindings/Bindings.h"
#include "db/TUniConnection.h"
#include "db/TUniTable.h"
#include "transfer/SiteOptions.h"
#include "transfer/TransferCommands.h"
#include "transfer/TransferRun.h"
#include "ui/AutoSizeLabel.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QTimer>
#include <QFrame>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>

#include <algorithm>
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
    runOptions_.removeGone = settings.mergeRemoved == "delete";
    runOptions_.maxRemovedPercent = settings.maxRemovedPercent;
    runOptions_.settingsPath = settings.path.empty() ? Settings::DefaultPath() : settings.path;

    CnnSql = std::make_unique<TUniConnection>(std::string(SQLServerUniProvider1.ProviderName), options);
    CnnSql->SetServer(settings.lanAddress);
    CnnSql->SetDatabase("DorvikaWeb");
    CnnSql->SetUsername("sa");
    CnnSql->SetPassword(settings.sqlServerPassword);
    CnnSql->AfterConnect = [this](TUniConnection&) { CnnSqlAfterConnect(); };
    CnnSql->AfterDisconnect = [this](TUniConnection&) { CnnSqlAfterDisconnect(); };

    CnnMysql = std::make_unique<TUniConnection>(std::string(MySQLUniProvider1.ProviderName), options);
    CnnMysql->SetServer(settings.lanAddress);
    CnnMysql->SetDatabase("velkandb");
    CnnMysql->SetUsername("root");
    CnnMysql->AfterConnect = [this](TUniConnection&) { CnnMysqlAfterConnect(); };
    CnnMysql->AfterDisconnect = [this](TUniConnection&) { CnnMysqlAfterDisconnect(); };

    StokKart = MakeTable(bindings::kStokKart, *CnnSql);
    SKart = MakeTable(bindings::kSKart, *CnnSql);
    Kart = MakeTable(bindings::kKart, *CnnSql);
    urunler = MakeTable(bindings::kUrunler, *CnnMysql);
    cari_kart = MakeTable(bindings::kCariKart, *CnnMysql);
    UniQuery1 = std::make_unique<TUniQuery>("UniQuery1", *CnnMysql);
    UniQuery2 = std::make_unique<TUniQuery>("UniQuery2", *CnnMysql);
}

void TForm1::Button1Click()
{
    if (running_)
        return;
    CnnSql->SetServer(utf8(SqlEdit->text()));
    CnnSql->SetDatabase(utf8(ComboBox1->currentText()));
    CnnSql->Connect();
}

void TForm1::Button3Click()
{
    if (running_)
        return;
    // Each box is read just before its value is set: a bad port leaves the earlier settings applied.
    CnnMysql->SetServer(utf8(MysqlEdit->text()));
    CnnMysql->SetDatabase(utf8(mysqldataEdit->text()));
    CnnMysql->SetUsername(utf8(mysqlUseredit->text()));
    CnnMysql->SetPassword(utf8(mysqlSifreEdit->text()));
    CnnMysql->SetPort(ParsePort(utf8(mysqlportEdit->text())));
    CnnMysql->Connect();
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
    // Clicks are dispatched between rows; a second command must not start inside a running one.
    if (running_)
        return;
    const CommandDef& def = CommandNamed(commandName);
    running_ = true;
    runningTable_ = std::string(def.target.table);
    struct EndOfRun {
        TForm1& form;
        ~EndOfRun()
        {
            form.settleRunView();
            form.running_ = false;
            if (form.closeRequested_)
                QTimer::singleShot(0, &form, &QWidget::close);
        }
    } endOfRun{*this};
    RunTransfer({def, binding(def.source), binding(def.target), *UniQuery1}, *this, runOptions_);
}

bool TForm1::confirmStop()
{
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
    box.exec();
    return box.clickedButton() == yes;
}

void TForm1::closeEvent(QCloseEvent* event)
{
    if (running_) {
        event->ignore();
        if (!closeRequested_ && confirmStop())
            closeRequested_ = true;
        return;
    }
    QWidget::closeEvent(event);
}

void TForm1::SetProgress(const std::string& text)
{
    Label5->setTextSizedLater(QString::fromStdString(text));
}

void TForm1::ClearPanes()
{
    pendingUpper_.clear();
    pendingLower_.clear();
    clearPane(Memo1);
    clearPane(Memo2);
}

void TForm1::AddDuplicateNotice(const WideString& text)
{
    pendingUpper_ << QString::fromStdU16String(text);
}

void TForm1::AddErrorEntry(const std::string& text)
{
    pendingLower_ << QString::fromStdString(text);
}

void TForm1::settleRunView()
{
    Label5->Settle();
    for (auto [pane, pending] : {std::pair{Memo1, &pendingUpper_}, std::pair{Memo2, &pendingLower_}}) {
        if (pending->isEmpty())
            continue;
        addPaneEntry(pane, pending->join(QStringLiteral("\r\n")));
        pending->clear();
    }
}

void TForm1::ProcessMessages()
{
    settleRunView();
    Application::Instance()->ProcessMessages();
}

void TForm1::ShowClosingMessage(const std::string& text)
{
    settleRunView();
    Application::Instance()->ShowMessage(QString::fromStdString(text));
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
