/*
 * Checks the main form TForm1 built from site settings. It covers placement, sizes and fonts at
 * design size, how the layout reacts to height and width changes, tab order, initial texts,
 * password masking, the status and progress labels, the log panes, and an exception thrown from a
 * click. Each test gets a fresh form from the Form1Test fixture, which shows it on construction so
 * that layouts have run. Controls are found by object name, so renaming a widget breaks these
 * tests.
 */
#include "base/Exception.h"
#include "base/Settings.h"
#include "ui/AutoSizeLabel.h"
#include "ui/ModalBoxCatcher.h"
#include "ui/Unit1.h"

#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <map>

namespace korvalo {
namespace {

// The LAN address and password differ from the defaults, so the initial-text test can see that
// SqlEdit and mysqlSifreEdit take their values from the form's constructor argument.
Settings SiteSettings()
{
    Settings settings;
    settings.lanAddress = "10.20.30.40";
    settings.mysqlPassword = "site-secret";
    return settings;
}

class Form1Test : public testing::Test {
protected:
    // Showing the form before each test body makes the layout assign real geometries.
    Form1Test() : form(SiteSettings()) { form.show(); }

    // findChild searches recursively by object name. A missing name records a non-fatal failure
    // that names it and returns nullptr, so callers that dereference the result must ASSERT first.
    QWidget* control(const char* name) const
    {
        QWidget* widget = form.findChild<QWidget*>(QLatin1String(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }

    // Top-level regions and the controls on the panels, by name.
    std::map<QString, QRect> panelControlGeometries() const
    {
        // Keyed by object name and ordered, so two snapshots compare with ==. Children that share
        // a name would overwrite each other.
        std::map<QString, QRect> geometries;
        // Only the panels' direct children; the memos and the panels themselves are checked
        // separately by the callers.
        for (const QFrame* panel : {form.Panel1, form.Panel2, form.Panel3})
            for (const QWidget* child : panel->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
                geometries[child->objectName()] = child->geometry();
        return geometries;
    }

    // processEvents lets the resize and layout run before the caller reads geometries. An ASSERT
    // failure here only leaves this helper, and the calling test goes on.
    void resizeClient(int width, int height)
    {
        form.resize(width, height);
        QApplication::processEvents();
        ASSERT_EQ(form.size(), QSize(width, height));
    }

    TForm1 form;
};

// Sentinel width meaning the expected size is the widget's sizeHint.
constexpr int kSizesToText = -1;

struct Placement {
    const char* name;
    int left, top, width, height;  // in the parent's client area; labels size to their text
    // Expected font().pixelSize(); QFont returns -1 there for a font sized in points, so these
    // controls need pixel-sized fonts.
    int fontPixels;
};

// Panels and memos are placed relative to the form; every other entry is relative to the panel
// listed above it. The regions stack with no gaps: 0 + 41, 41 + 184, 225 + 207, 432 + 124 and 556
// + 53 end at 609.
constexpr Placement kDesignPlacements[] = {
    {"Panel2",         0,   0,   774, 41,  11},
    {"Label1",         16,  5,   kSizesToText, kSizesToText, 16},
    {"Label2",         160, 5,   kSizesToText, kSizesToText, 16},
    {"Panel3",         0,   41,  774, 184, 11},
    {"Label3",         16,  22,  kSizesToText, kSizesToText, 16},
    {"SqlEdit",        48,  14,  200, 27,  16},
    {"Button1",        254, 16,  75,  25,  11},
    {"ComboBox1",      48,  47,  200, 26,  15},
    {"Label4",         401, 11,  kSizesToText, kSizesToText, 16},
    {"MysqlEdit",      456, 5,   200, 27,  16},
    {"Button3",        662, 6,   75,  25,  11},
    {"Label6",         360, 46,  kSizesToText, kSizesToText, 16},
    {"mysqldataEdit",  456, 38,  200, 27,  16},
    {"Label7",         360, 79,  kSizesToText, kSizesToText, 16},
    {"mysqlUseredit",  456, 71,  200, 27,  16},
    {"Label8",         360, 112, kSizesToText, kSizesToText, 16},
    {"mysqlSifreEdit", 456, 104, 200, 27,  16},
    {"Label9",         360, 145, kSizesToText, kSizesToText, 16},
    {"mysqlportEdit",  456, 137, 200, 27,  16},
    {"Memo1",          0,   225, 774, 207, 16},
    {"Memo2",          0,   432, 774, 124, 16},
    {"Panel1",         0,   556, 774, 53,  11},
    {"Label5",         27,  8,   kSizesToText, kSizesToText, 16},
    {"Button2",        241, 7,   120, 40,  11},
    {"Button4",        381, 7,   120, 40,  11},
    {"Button6",        514, 7,   120, 40,  11},
    {"Button5",        640, 7,   120, 40,  11},
};

TEST_F(Form1Test, EveryControlIsWhereTheLayoutPutsItAtDesignSize)
{
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Korvalo"));
    // The height of 609 is the sum of the five stacked region heights in the table.
    EXPECT_EQ(form.size(), QSize(774, 609));
    for (const Placement& p : kDesignPlacements) {
        SCOPED_TRACE(p.name);
        const QWidget* widget = control(p.name);
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(widget->pos(), QPoint(p.left, p.top));
        // Labels have no fixed size in the table, so their size is whatever their text asks for.
        const QSize expected = p.width == kSizesToText ? widget->sizeHint() : QSize(p.width, p.height);
        EXPECT_EQ(widget->size(), expected);
        EXPECT_EQ(widget->font().pixelSize(), p.fontPixels);
        EXPECT_TRUE(widget->isEnabled());
    }
    for (const QFrame* panel : {form.Panel1, form.Panel2, form.Panel3}) {
        // Every panel is a raised frame one pixel wide.
        EXPECT_EQ(panel->frameStyle(), QFrame::Panel | QFrame::Raised);
        EXPECT_EQ(panel->lineWidth(), 1);
    }
}

// Memo1 absorbs every change in height: the fixed rows add up to 41 + 184 + 124 + 53 = 402. At a
// height of 809, Memo1 is 407 high, Memo2 starts at 632 and Panel1 at 756. At 402, Memo1 shrinks
// to zero.
TEST_F(Form1Test, ResizingTheHeightChangesOnlyTheUpperPane)
{
    // Taken once at design size, then compared after each resize to show that nothing inside a
    // panel moves.
    const auto panelControls = panelControlGeometries();
    for (const int height : {809, 450, 402}) {
        SCOPED_TRACE(height);
        resizeClient(774, height);
        EXPECT_EQ(form.Panel2->geometry(), QRect(0, 0, 774, 41));
        EXPECT_EQ(form.Panel3->geometry(), QRect(0, 41, 774, 184));
        EXPECT_EQ(form.Memo1->geometry(), QRect(0, 225, 774, height - 402));
        EXPECT_EQ(form.Memo2->geometry(), QRect(0, height - 177, 774, 124));
        EXPECT_EQ(form.Panel1->geometry(), QRect(0, height - 53, 774, 53));
        EXPECT_EQ(panelControlGeometries(), panelControls);
    }
}

// Doubling the width to 1548 doubles each transfer button's centre. Button2 is at 241 + 60 = 301
// at design size and moves to 602; Button4 goes from 441 to 882, Button6 from 574 to 1148, and
// Button5 from 700 to 1400. The sizes and the y position stay as they were.
TEST_F(Form1Test, WideningKeepsTransferButtonCentresAtTheirFractionOfTheStrip)
{
    resizeClient(1548, 609);
    struct Centre {
        QPushButton* button;
        int x;
    };
    for (const Centre& c : {Centre{form.Button2, 602}, Centre{form.Button4, 882},
                            Centre{form.Button6, 1148}, Centre{form.Button5, 1400}}) {
        SCOPED_TRACE(c.button->objectName().toStdString());
        EXPECT_EQ(c.button->size(), QSize(120, 40));
        EXPECT_EQ(c.button->x() + c.button->width() / 2, c.x);
        EXPECT_EQ(c.button->y(), 7);
    }
    // Label5 and Button3 keep their design positions while the strip widens.
    EXPECT_EQ(form.Label5->pos(), QPoint(27, 8));
    EXPECT_EQ(form.Button3->pos(), QPoint(662, 6));
    for (const QWidget* region : {static_cast<QWidget*>(form.Panel1), static_cast<QWidget*>(form.Panel2),
                                  static_cast<QWidget*>(form.Panel3), static_cast<QWidget*>(form.Memo1),
                                  static_cast<QWidget*>(form.Memo2)})
        EXPECT_EQ(region->width(), 1548);
}

// Fifteen Tabs starting from Button2 end back on Button2, so the expected list is one full cycle
// of the tab order.
TEST_F(Form1Test, TabWalksTransferButtonsThenConnectionPanelThenPanes)
{
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    ASSERT_EQ(QApplication::focusWidget(), form.Button2);

    const QStringList expected = {
        "Button4",       "Button5",        "Button6",       "SqlEdit",       "Button1",
        "ComboBox1",     "mysqlportEdit",  "mysqlSifreEdit", "mysqlUseredit", "mysqldataEdit",
        "Button3",       "MysqlEdit",      "Memo1",         "Memo2",         "Button2",
    };
    QStringList visited;
    for (qsizetype i = 0; i < expected.size(); ++i) {
        // Focus must move out of Memo1 and Memo2 on Tab rather than a tab being typed into them,
        // or the walk would stop there.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited << QApplication::focusWidget()->objectName();
    }
    EXPECT_EQ(visited, expected);
}

TEST_F(Form1Test, StartsWithDefaultsDotsEmptyPanesAndFocusOnTheFirstTransfer)
{
    struct Text {
        const char* name;
        const char* text;
    };
    constexpr Text kInitialTexts[] = {
        {"Label1", "..............."},      {"Label2", ".............."},
        {"Label5", "..............."},      {"Label3", "Sql"},
        {"Label4", "Mysql "},               {"Label6", "Mysql Data"},
        {"Label7", "Mysql user"},           {"Label8", "Mysql Şifre"},
        {"Label9", "Mysql Port"},           {"Button1", "Bağlan"},
        {"Button3", "Bağlan"},              {"Button2", "Dweb Stok Aktar"},
        {"Button4", "D2008  Stok Aktar"},   {"Button6", "cari aktar yuvarla "},
        {"Button5", "D2008Cari aktar"},     {"SqlEdit", "10.20.30.40"},
        {"MysqlEdit", "127.0.0.1"},         {"mysqldataEdit", "velkandb"},
        {"mysqlUseredit", "root"},          {"mysqlSifreEdit", "site-secret"},
        {"mysqlportEdit", "3307"},
    };
    for (const Text& t : kInitialTexts) {
        SCOPED_TRACE(t.name);
        const QWidget* widget = control(t.name);
        QString text;
        // A widget of any other type leaves the text empty, so the comparison fails instead of the
        // test crashing.
        if (const auto* label = qobject_cast<const QLabel*>(widget))
            text = label->text();
        else if (const auto* button = qobject_cast<const QPushButton*>(widget))
            text = button->text();
        else if (const auto* edit = qobject_cast<const QLineEdit*>(widget))
            text = edit->text();
        EXPECT_EQ(text, QString::fromUtf8(t.text));
    }
    // Editable, with the first of its two items current.
    EXPECT_TRUE(form.ComboBox1->isEditable());
    EXPECT_EQ(form.ComboBox1->currentText(), QStringLiteral("dorvika2008"));
    ASSERT_EQ(form.ComboBox1->count(), 2);
    EXPECT_EQ(form.ComboBox1->itemText(0), QStringLiteral("dorvika2008"));
    EXPECT_EQ(form.ComboBox1->itemText(1), QStringLiteral("dorvikaweb"));
    EXPECT_TRUE(form.Memo1->toPlainText().isEmpty());
    EXPECT_TRUE(form.Memo2->toPlainText().isEmpty());
    EXPECT_EQ(form.focusWidget(), form.Button2);
    // No push button on the form is a default button.
    for (const QPushButton* button : form.findChildren<QPushButton*>())
        EXPECT_FALSE(button->isDefault()) << button->objectName().toStdString();
}

TEST_F(Form1Test, PasswordBoxMasksItsText)
{
    EXPECT_EQ(form.mysqlSifreEdit->echoMode(), QLineEdit::Password);
    // displayText returns the masked characters, not the stored password.
    EXPECT_FALSE(form.mysqlSifreEdit->displayText().contains(QStringLiteral("site-secret")));
}

TEST_F(Form1Test, StatusHandlersWriteTheirLabelWhichSizesToTheText)
{
    struct Status {
        // Pointers to a member function and to a data member let one table drive all four
        // connection handlers.
        void (TForm1::*handler)();
        AutoSizeLabel* TForm1::*label;
        const char* text;
    };
    constexpr Status kStatuses[] = {
        {&TForm1::CnnSqlAfterConnect, &TForm1::Label1, "Sql Bağlandı"},
        {&TForm1::CnnSqlAfterDisconnect, &TForm1::Label1, "Sql Bağlantı Yok"},
        {&TForm1::CnnMysqlAfterConnect, &TForm1::Label2, "Mysql Bağlandı"},
        {&TForm1::CnnMysqlAfterDisconnect, &TForm1::Label2, "Mysql Bağlantı Yok"},
    };
    for (const Status& s : kStatuses) {
        SCOPED_TRACE(s.text);
        // The label is looked up through the member pointer on this test's form.
        const AutoSizeLabel* label = form.*s.label;
        const QPoint position = label->pos();
        (form.*s.handler)();
        EXPECT_EQ(label->text(), QString::fromUtf8(s.text));
        EXPECT_EQ(label->size(), label->sizeHint());
        // The handler changes the text and size only; the label's left and top stay put.
        EXPECT_EQ(label->pos(), position);
    }
}

TEST_F(Form1Test, ProgressLabelTakesTheWholeTextAndGrowsToTheRight)
{
    // Width of the dots shown before any progress.
    const int dotsWidth = form.Label5->width();
    form.setProgress(QStringLiteral("123456 / 123456"));
    EXPECT_EQ(form.Label5->text(), QStringLiteral("123456 / 123456"));
    EXPECT_EQ(form.Label5->pos(), QPoint(27, 8));
    // Same position and greater width means the label grows to the right.
    EXPECT_GT(form.Label5->width(), dotsWidth);
    EXPECT_EQ(form.Label5->size(), form.Label5->sizeHint());
}

TEST_F(Form1Test, PaneEntryWithCrLfShowsTwoLinesAndThePaneScrollsToTheEnd)
{
    // CR LF becomes one line break: two blocks, and the plain text holds only "\n".
    form.addPaneEntry(form.Memo1, QStringLiteral("a\r\nb"));
    EXPECT_EQ(form.Memo1->blockCount(), 2);
    EXPECT_EQ(form.Memo1->toPlainText(), QStringLiteral("a\nb"));

    // A hundred entries overflow Memo2's 124-pixel height, so the scroll bar has a range and can
    // be seen to sit at its end after the last entry.
    for (int i = 0; i < 100; ++i)
        form.addPaneEntry(form.Memo2, QStringLiteral("K%1 Ürün - Zaten mevcut").arg(i));
    const QScrollBar* scroll = form.Memo2->verticalScrollBar();
    EXPECT_GT(scroll->maximum(), 0);
    EXPECT_EQ(scroll->value(), scroll->maximum());
    EXPECT_EQ(form.Memo2->document()->lastBlock().text(), QStringLiteral("K99 Ürün - Zaten mevcut"));

    // Clearing empties Memo2's text.
    form.clearPane(form.Memo2);
    EXPECT_TRUE(form.Memo2->toPlainText().isEmpty());
}

// The form's own wiring: a click on a transfer button reaches its handler's connection, and an
// exception from there is shown while the window stays in use.
TEST_F(Form1Test, ExceptionFromAClickHandlerLeavesTheWindowUsable)
{
    int runs = 0;
    // Stands in for the button's own handler, which needs servers.
    QObject::disconnect(form.Button2, nullptr, &form, nullptr);
    // This lambda has no receiver context and is not connected to the form, so the disconnect
    // above leaves it alone.
    QObject::connect(form.Button2, &QPushButton::clicked, [&] {
        ++runs;
        throw Exception("Connection is not connected");
    });
    // Set beforehand to show that the exception leaves the progress label's text unchanged.
    form.setProgress(QStringLiteral("10 / 3"));

    test::ModalBoxCatcher catcher;
    QTest::mouseClick(form.Button2, Qt::LeftButton);
    QTest::mouseClick(form.Button2, Qt::LeftButton);

    EXPECT_EQ(runs, 2);
    ASSERT_EQ(catcher.boxes().size(), 2u);
    // Both boxes are counted, but only the second is read, which proves the path still works after
    // the first exception.
    EXPECT_EQ(catcher.boxes()[1].text, QStringLiteral("Connection is not connected."));
    EXPECT_EQ(catcher.boxes()[1].icon, QMessageBox::Critical);
    EXPECT_EQ(form.Label5->text(), QStringLiteral("10 / 3"));
    EXPECT_TRUE(form.isVisible());
}

}  // namespace
}  // namespace korvalo
