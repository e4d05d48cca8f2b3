// Drives the main window against the demo shop that scripts/demo.sh starts, the way a first-time
// user would: "Bağlan" on both sides with the entries as they stand, then the product transfer of
// the database the box names. Run through `scripts/demo.sh --check`, which starts the servers and
// writes the settings file named by KORVALO_SETTINGS.

#include "base/AnsiString.h"
#include "base/Settings.h"
#include "support/MariaDbServer.h"
#include "ui/AutoSizeLabel.h"
#include "ui/ModalBoxCatcher.h"
#include "ui/Unit1.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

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

    QTest::mouseClick(form.Button1, Qt::LeftButton);
    ASSERT_EQ(form.Label1->text().toStdString(), "Sql Bağlandı") << Describe(catcher.boxes());
    QTest::mouseClick(form.Button3, Qt::LeftButton);
    ASSERT_EQ(form.Label2->text().toStdString(), "Mysql Bağlandı") << Describe(catcher.boxes());
    ASSERT_TRUE(catcher.boxes().empty()) << Describe(catcher.boxes());

    QTest::mouseClick(form.Button4, Qt::LeftButton);
    ASSERT_EQ(catcher.boxes().size(), 1u) << Describe(catcher.boxes());
    EXPECT_EQ(catcher.boxes()[0].icon, QMessageBox::NoIcon) << Describe(catcher.boxes());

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
              << catcher.boxes()[0].text.toStdString() << std::endl;

    // The status strip still says both sides are connected after the run.
    EXPECT_EQ(form.Label1->text().toStdString(), "Sql Bağlandı");
    EXPECT_EQ(form.Label2->text().toStdString(), "Mysql Bağlandı");

    // The demo's run went to the demo's own history, never to the user's.
    EXPECT_NE(settings.runsLog, Settings::DefaultRunsLog());
    std::ifstream history(settings.runsLog);
    std::string line;
    EXPECT_TRUE(std::getline(history, line)) << "nothing in " << settings.runsLog;
    EXPECT_NE(line.find("\"command\":\"products-2008\""), std::string::npos) << line;
    Form1 = nullptr;
}

}  // namespace
}  // namespace korvalo
