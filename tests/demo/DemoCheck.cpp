// Drives the main window against the demo shop that scripts/demo.sh starts, the way a first-time
// user would: "Bağlan" on both sides with the entries as they stand, then the product transfer of
// the database the box names. Run through `scripts/demo.sh --check`, which starts the servers and
// writes the settings file named by KORVALO_SETTINGS; the Windows build runs the same check under
// Wine (scripts/test-windows.sh). Qt for Windows has no Qt Test, so the buttons are pressed with
// the mouse events Qt Test would send, through plain Qt Widgets calls.
//   KORVALO_DEMO_SCREENSHOT=FILE.png  keeps a picture of the window once the run has ended

#include "base/AnsiString.h"
#include "base/Settings.h"
#include "support/MariaDbServer.h"
#include "ui/AutoSizeLabel.h"
#include "ui/ModalBoxCatcher.h"
#include "ui/Unit1.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPixmap>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace korvalo {
namespace {

// Every box the handlers opened, for failure messages: a refused login or a failed statement
// shows up here first.
std::string Describe(const std::vector<test::CaughtBox>& boxes)
{
    if (boxes.empty())
        return "no message box was shown";
    std::string text = "message boxes shown:";
    for (const test::CaughtBox& box : boxes)
        text += "\n  [" + box.caption.toStdString() + "] " + box.text.toStdString();
    return text;
}

// A left click in the middle of the button, pressed and released.
void Press(QAbstractButton* button)
{
    const QPointF centre = QRectF(button->rect()).center();
    const QPointF global = button->mapToGlobal(centre);
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent event(type, centre, global, Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(button, &event);
    }
}

// The window's button by its object name, as a user finds it: by its caption.
QAbstractButton* Button(const TForm1& form, const char* name, const QString& caption)
{
    auto* button = form.findChild<QAbstractButton*>(QString::fromLatin1(name));
    EXPECT_NE(button, nullptr) << name;
    if (button != nullptr) {
        EXPECT_EQ(button->text().toStdString(), caption.toStdString()) << name;
    }
    return button;
}

// Lets the window take in what the run reported last.
void Settle(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

class DemoCheck : public testing::Test {
protected:
    void SetUp() override
    {
        const char* path = std::getenv("KORVALO_SETTINGS");
        ASSERT_TRUE(path != nullptr && *path != '\0')
            << "KORVALO_SETTINGS is not set; run this through scripts/demo.sh --check";
        settings = Settings::Load(path);
        SetAnsiCodePage(settings.ansiCodePage);
    }

    Settings settings;
};

TEST_F(DemoCheck, DefaultEntriesConnectAndProductTransferFillsUrunler)
{
    TForm1 form(settings);
    Form1 = &form;
    form.show();
    ASSERT_EQ(form.ComboBox1->currentText().toStdString(), "dorvika2008");
    test::ModalBoxCatcher catcher;
    QAbstractButton* sqlConnect = Button(form, "Button1", QStringLiteral("Bağlan"));
    QAbstractButton* mysqlConnect = Button(form, "Button3", QStringLiteral("Bağlan"));
    QAbstractButton* productTransfer = Button(form, "Button4", QStringLiteral("D2008  Stok Aktar"));
    ASSERT_TRUE(sqlConnect != nullptr && mysqlConnect != nullptr && productTransfer != nullptr);

    Press(sqlConnect);
    ASSERT_EQ(form.Label1->text().toStdString(), "Sql Bağlandı") << Describe(catcher.boxes());
    Press(mysqlConnect);
    ASSERT_EQ(form.Label2->text().toStdString(), "Mysql Bağlandı") << Describe(catcher.boxes());
    ASSERT_TRUE(catcher.boxes().empty()) << Describe(catcher.boxes());

    // The demo's data has 5000 products, and the run reads every one.
    Press(productTransfer);
    ASSERT_EQ(catcher.boxes().size(), 1u) << Describe(catcher.boxes());
    EXPECT_EQ(catcher.boxes()[0].icon, QMessageBox::NoIcon) << Describe(catcher.boxes());
    EXPECT_EQ(catcher.boxes()[0].text.toStdString(), "İşlem tamamlandı!") << Describe(catcher.boxes());
    EXPECT_EQ(form.Label5->text().toStdString(), "5000 / 5000");

    // Read back where the window wrote, through a connection of our own.
    test::ConnectOptions options;
    options.user = form.mysqlUseredit->text().toStdString();
    options.password = form.mysqlSifreEdit->text().toStdString();
    options.database = form.mysqldataEdit->text().toStdString();
    test::MariaDbSession session(static_cast<std::uint16_t>(form.mysqlportEdit->text().toUInt()),
                                 *options.password, options);
    const test::Cell products = session.scalar("SELECT COUNT(*) FROM urunler");
    ASSERT_TRUE(products.has_value());
    EXPECT_GT(std::stoll(*products), 0) << "urunler is empty after the transfer; "
                                        << Describe(catcher.boxes());
    std::cout << "urunler: " << *products << " rows; progress label: "
              << form.Label5->text().toStdString() << "; closing box: "
              << catcher.boxes()[0].text.toStdString() << "; Qt platform: "
              << QGuiApplication::platformName().toStdString() << std::endl;

    // The status strip still says both sides are connected after the run.
    EXPECT_EQ(form.Label1->text().toStdString(), "Sql Bağlandı");
    EXPECT_EQ(form.Label2->text().toStdString(), "Mysql Bağlandı");

    // The demo's run went to the demo's own history, never to the user's.
    EXPECT_NE(settings.runsLog, Settings::DefaultRunsLog());
    std::ifstream history(settings.runsLog);
    std::string line;
    EXPECT_TRUE(std::getline(history, line)) << "nothing in " << settings.runsLog;
    EXPECT_NE(line.find("\"command\":\"products-2008\""), std::string::npos) << line;

    if (const char* picture = std::getenv("KORVALO_DEMO_SCREENSHOT"); picture != nullptr && *picture != '\0') {
        Settle(200);
        EXPECT_TRUE(form.grab().save(QString::fromLocal8Bit(picture), "PNG")) << picture;
    }
    Form1 = nullptr;
}

}  // namespace
}  // namespace korvalo
