/*
 * Tests the window's two connection panels against a source holding a "dorvika2008" database with
 * SKart and an empty "DorvikaWeb". Each test builds a window, edits its entry boxes, presses a
 * Bağlan button, and checks the message boxes caught, the status labels and the connections'
 * state. EventCount chains onto a connection's AfterConnect and AfterDisconnect handlers, so
 * logins and logouts are counted while the window's own handlers still run.
 */
#include "TransferFixture.h"

#include "db/TUniConnection.h"

#include <QComboBox>

namespace korvalo::test {
namespace {

// Counts the events of a connection while keeping the window's own handlers.
struct EventCount {
    int connects = 0;
    int disconnects = 0;
    // Only the handlers present at the time of the call are kept and chained after the count; a
    // handler assigned later replaces the wrapper, so attach goes after the window has set its
    // own.
    void attach(TUniConnection& c) {
        auto onConnect = c.AfterConnect;
        auto onDisconnect = c.AfterDisconnect;
        c.AfterConnect = [this, onConnect](TUniConnection& s) { ++connects; onConnect(s); };
        c.AfterDisconnect = [this, onDisconnect](TUniConnection& s) { ++disconnects; onDisconnect(s); };
    }
};

class ConnectionPanel : public ShopTest {
protected:
    void SetUp() override {
        ShopTest::SetUp();
        // Both databases are declared before startSource; DorvikaWeb gets no table, which
        // TransferBeforeBaglanUsesTheBuiltInSettings relies on for its failing source open.
        AddSourceTable(fixture_.addDatabase("dorvika2008"), bindings::kSKart);
        fixture_.addDatabase("DorvikaWeb");
        startSource();
    }
    std::vector<CaughtBox> click(QPushButton* button) { return press(button); }
};

TEST_F(ConnectionPanel, MySqlBaglanConnectsOnceAndReconnectsOnlyWhenALoginSettingChanges) {
    test::ScratchDatabase other;
    auto form = window("dorvika2008");
    EventCount events;
    events.attach(*form->CnnMysql);
    struct Step {
        const char* what;
        std::function<void()> edit;
        int connects, disconnects;
        QString label;
    };
    const Step steps[] = {
        {"first press", [] {}, 1, 0, QStringLiteral("Mysql Bağlandı")},
        {"unchanged entries", [] {}, 1, 0, QStringLiteral("Mysql Bağlandı")},
        {"another database", [&] { form->mysqldataEdit->setText(QString::fromStdString(" " + other.name() + " ")); },
         1, 0, QStringLiteral("Mysql Bağlandı")},
        {"port written with a leading blank",
         [&] { form->mysqlportEdit->setText(QString::fromStdString(" " + std::to_string(target_->server().port()))); },
         1, 0, QStringLiteral("Mysql Bağlandı")},
        {"another server", [&] { form->MysqlEdit->setText(QStringLiteral("localhost")); }, 1, 1,
         QStringLiteral("Mysql Bağlantı Yok")},
        {"back to the server", [&] { form->MysqlEdit->setText(QStringLiteral("127.0.0.1")); }, 2, 1,
         QStringLiteral("Mysql Bağlandı")},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.edit();
        click(form->Button3);
        EXPECT_EQ(events.connects, s.connects);
        EXPECT_EQ(events.disconnects, s.disconnects);
        EXPECT_EQ(form->Label2->text(), s.label);
    }
    // The trimmed database name from the third step was applied even though no reconnect followed
    // it.
    EXPECT_EQ(form->CnnMysql->Database(), other.name());
}

TEST_F(ConnectionPanel, PortThatIsNotANumberStopsBeforeConnecting) {
    struct Case {
        QString port;
        QString message;
    };
    // A letter in the port, a trailing blank or an empty box fails the integer conversion, while a
    // leading blank passes in the test above.
    const Case cases[] = {
        {QStringLiteral("33o7"), QStringLiteral("'33o7' is not a valid integer value.")},
        {QStringLiteral("3307 "), QStringLiteral("'3307 ' is not a valid integer value.")},
        {QString(), QStringLiteral("'' is not a valid integer value.")},
    };
    for (const Case& c : cases) {
        auto form = window("dorvika2008");
        form->mysqlUseredit->setText(QStringLiteral("kullanici"));
        form->mysqlportEdit->setText(c.port);
        const auto boxes = click(form->Button3);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, c.message);
        EXPECT_FALSE(form->CnnMysql->Connected());
        // The user name is applied before the port is converted, so it sticks even though the
        // login never starts.
        EXPECT_EQ(form->CnnMysql->Username(), "kullanici");  // applied before the port failed
        EXPECT_EQ(form->Label2->text(), QStringLiteral(".............."));
    }
}

TEST_F(ConnectionPanel, SqlBaglanUsesTheBoxesAndAFailedLoginKeepsTheLabel) {
    // The padded name is trimmed before it reaches CnnSql, as the check below shows.
    auto form = window("  dorvika2008 ");
    click(form->Button1);
    EXPECT_EQ(form->Label1->text(), QStringLiteral("Sql Bağlandı"));
    EXPECT_EQ(form->CnnSql->Database(), "dorvika2008");

    // A database the server lacks, typed while connected: its refusal is shown and the connection
    // closes, so that nothing can go on in the database that was left.
    form->ComboBox1->setEditText(QStringLiteral("yok"));
    auto boxes = click(form->Button1);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].text.contains(QStringLiteral("Database 'yok' does not exist"))) << boxes[0].text.toStdString();
    EXPECT_FALSE(form->CnnSql->Connected());
    EXPECT_EQ(form->Label1->text(), QStringLiteral("Sql Bağlantı Yok"));

    // The next Bağlan logs in afresh with what the boxes say.
    form->ComboBox1->setEditText(QStringLiteral("dorvika2008"));
    boxes = click(form->Button1);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(form->Label1->text(), QStringLiteral("Sql Bağlandı"));

    form->ComboBox1->setEditText(QString());
    boxes = click(form->Button1);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, QStringLiteral("Changing database name to default value is not allowed."));

    auto closed = window("dorvika2008");
    // A fresh window with the SQL Server address pointed at port 1: the failed login gives one
    // Critical box and Label1 keeps its initial dots.
    closed->SqlEdit->setText(QStringLiteral("127.0.0.1,1"));
    boxes = click(closed->Button1);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
    EXPECT_EQ(closed->Label1->text(), QStringLiteral("..............."));
    EXPECT_FALSE(closed->CnnSql->Connected());
}

// Before any "Bağlan", a transfer logs in with what the connections were built with: the SQL
// Server side on the site's server and database "DorvikaWeb", not the box's "dorvika2008".
TEST_F(ConnectionPanel, TransferBeforeBaglanUsesTheBuiltInSettings) {
    Settings s = settings();
    // The built-in address takes the "host,port" form, here aimed at the test's source server.
    s.lanAddress = "127.0.0.1," + std::to_string(server_->port());
    TForm1 form(s);
    const auto boxes = press(form.Button2);
    ASSERT_EQ(boxes.size(), 1u);
    // DorvikaWeb holds no STOK_KART: the source open fails after the implicit login.
    EXPECT_TRUE(boxes[0].text.contains(QStringLiteral("Invalid object name 'STOK_KART'."))) << boxes[0].text.toStdString();
    EXPECT_EQ(form.CnnSql->Database(), "DorvikaWeb");
    EXPECT_EQ(form.Label1->text(), QStringLiteral("Sql Bağlandı"));
    EXPECT_EQ(form.Label2->text(), QStringLiteral(".............."));
}

TEST_F(ConnectionPanel, NoEventsWhenTheWindowGoesWithOpenConnections) {
    int events = 0;
    {
        auto form = window("dorvika2008");
        click(form->Button1);
        click(form->Button3);
        // The handlers are set only after both logins, so any count comes from the window's
        // destruction at the end of this scope.
        form->CnnSql->AfterDisconnect = [&](TUniConnection&) { ++events; };
        form->CnnMysql->AfterDisconnect = [&](TUniConnection&) { ++events; };
    }
    // Destroying the window with both connections open fires no AfterDisconnect on either.
    EXPECT_EQ(events, 0);
}

}  // namespace
}  // namespace korvalo::test
