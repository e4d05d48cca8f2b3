// Runs that cannot finish stop and say so; nothing is emptied that cannot be refilled; a lost link
// is noticed; the boxes and the settings refuse what would go wrong.
#include "TransferFixture.h"

#include "db/TUniConnection.h"
#include "support/FaultProxy.h"

#include <QTimer>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

namespace korvalo::test {
namespace {

class Reliability : public ShopTest {
protected:
    void SetUp() override {
        ShopTest::SetUp();
        auto& db = fixture_.addDatabase("dorvika2008");
        AddSourceTable(db, bindings::kSKart);
        for (int i = 0; i < 800; ++i) {
            AddSourceRow(*db.findTable("StokKart"), {{"Kodu", std::to_string(100000 + i)}, {"Adi", "Ürün " + std::to_string(i)}});
        }
        startSource();
        exec("INSERT INTO urunler (firma_id, barkod, stok_kodu, urun_adi, birim) VALUES (1, 'ESKI', 'E', 'Eski', 'ADET')");
    }

    std::string count() { return *rows("SELECT COUNT(*) FROM urunler")[0][0]; }

    void killConnections(const std::string& database) {
        for (const Row& r : target_->server().query("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" +
                                                    database + "' AND ID <> CONNECTION_ID()")) {
            target_->server().execute("KILL " + *r[0]);
        }
    }

    // The run goes on a thread of its own and 800 rows take a moment: a trigger of the test's own
    // holds the run's insert of row 400 until the returned session lets go of its lock, so that a
    // fault made once the run waits there (awaitHeld) always meets a run in the middle of its rows.
    static MariaDbSession holdRow400(MariaDbServer& server, const std::string& database) {
        server.execute("CREATE TRIGGER `" + database + "`.bekle BEFORE INSERT ON `" + database +
                       "`.urunler FOR EACH ROW SET @held = IF(NEW.urun_adi LIKE '% 400', "
                       "GET_LOCK('korvalo_test', 20) + RELEASE_LOCK('korvalo_test'), 0)");
        MariaDbSession holder = server.connect();
        holder.execute("DO GET_LOCK('korvalo_test', 0)");
        return holder;
    }
    static void awaitHeld(MariaDbServer& server) {
        for (int i = 0; i < 400; ++i) {
            if (*server.query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE = 'User lock'")[0][0] != "0") {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "the run never reached the held row";
    }
};

// The MySQL link killed in the middle of a run: the run stops at once, the box tells how many rows
// the table holds, no closing box follows, the status shows the link gone, and the next Bağlan
// and run work.
TEST_F(Reliability, KilledMySqlLinkEndsTheRunAndTellsTheTruth) {
    MariaDbSession holder = holdRow400(target_->server(), target_->name());
    auto form = connectedWindow("dorvika2008");
    inRows(*form, [&] {
        awaitHeld(target_->server());
        killConnections(target_->name());
        holder.execute("DO RELEASE_LOCK('korvalo_test')");
    });
    const auto boxes = press(form->Button4);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
    const std::string held = count();
    EXPECT_NE(held, "800");
    EXPECT_TRUE(boxes[0].text.endsWith(QString::fromStdString(
        "urunler tablosu boşaltıldı; şimdi yalnızca hatadan önce yazılan " + held + " satırı tutuyor.")))
        << boxes[0].text.toStdString();
    EXPECT_EQ(form->Label2->text(), QStringLiteral("Mysql Bağlantı Yok"));
    EXPECT_FALSE(form->CnnMysql->Connected());

    EXPECT_TRUE(press(form->Button3).empty());
    EXPECT_EQ(form->Label2->text(), QStringLiteral("Mysql Bağlandı"));
    const auto again = press(form->Button4);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].text, QStringLiteral("İşlem tamamlandı!"));
    EXPECT_EQ(count(), "800");
}

// A link stops carrying data in the middle of the window's run, both sockets kept open (a dead
// router): the run ends once the bound has passed, the box tells what the table holds, and the
// status strip shows the link gone; the MySQL link while writing in both ways, the SQL Server link
// while the source is read. In rows mode the server's answers stop on that link alone: the row
// whose answer was lost may have gone in, so the box gives the rows a new link counted.
TEST_F(Reliability, StalledLinkEndsTheWindowsRunWithinTheBound) {
    stallSeconds_ = 2;
    lockWaitSeconds_ = 1;  // a written statement may wait for a lock this long on top
    struct Case {
        const char* name;
        bool mysql;           // which link stalls
        const char* mode;
        FaultProxy::Direction direction;
        std::uint64_t bytes;  // forwarded before the stall: well into the writing, or into the (projected) reading
        bool onlyThatLink;    // a new link gets through
        const char* state;    // the box's last sentence; %1 is the rows the table holds
    };
    const Case cases[] = {
        {"MySQL, rows", true, "rows", FaultProxy::ToClient, 40 * 1024, true,
         "urunler tablosu boşaltıldı; şimdi yalnızca hatadan önce yazılan %1 satırı tutuyor."},
        {"MySQL, atomic", true, "atomic", FaultProxy::ToServer, 60 * 1024, false,
         "urunler tablosu olduğu gibi kaldı; hiçbir satırı değişmedi."},
        {"SQL Server, rows", false, "rows", FaultProxy::ToClient, 16 * 1024, false,
         "urunler tablosu olduğu gibi kaldı; hiçbir satırı değişmedi."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mode_ = c.mode;
        FaultProxy proxy("127.0.0.1", c.mysql ? target_->server().port() : server_->port());
        auto form = window("dorvika2008");
        if (c.mysql) form->mysqlportEdit->setText(QString::number(proxy.port()));
        else form->SqlEdit->setText(QStringLiteral("127.0.0.1,") + QString::number(proxy.port()));
        {
            ModalBoxCatcher catcher;
            QTest::mouseClick(form->Button1, Qt::LeftButton);
            QTest::mouseClick(form->Button3, Qt::LeftButton);
            ASSERT_TRUE(catcher.boxes().empty());
        }
        proxy.stallAfter(c.direction, c.bytes, c.onlyThatLink);
        const auto start = std::chrono::steady_clock::now();
        const auto boxes = press(form->Button4);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("[ measured ] window, %s: the run ended %.2f s after the press (stall_timeout = 2)\n", c.name, seconds);

        EXPECT_TRUE(proxy.stalled());
        EXPECT_GE(seconds, 1.8);
        EXPECT_LT(seconds, 15.0);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
        EXPECT_TRUE(boxes[0].text.contains(QStringLiteral("stall_timeout = 2"))) << boxes[0].text.toStdString();
        const std::string held = count();
        EXPECT_TRUE(boxes[0].text.endsWith(QString::fromUtf8(c.state).replace(QStringLiteral("%1"), QString::fromStdString(held))))
            << boxes[0].text.toStdString();
        if (mode_ == "rows" && c.mysql) {
            EXPECT_NE(held, "800");
            EXPECT_TRUE(boxes[0].text.contains(QStringLiteral(
                "Bir satırın INSERT komutu gönderildikten sonra bağlantı koptu; tabloya yeni bir bağlantıyla bakıldı.")))
                << boxes[0].text.toStdString();
        } else {
            EXPECT_EQ(held, "1");
        }
        if (c.mysql) {
            EXPECT_EQ(form->Label2->text(), QStringLiteral("Mysql Bağlantı Yok"));
            EXPECT_FALSE(form->CnnMysql->Connected());
        } else {
            EXPECT_EQ(form->Label1->text(), QStringLiteral("Sql Bağlantı Yok"));
            EXPECT_FALSE(form->CnnSql->Connected());
        }
        exec("DELETE FROM urunler; INSERT INTO urunler (firma_id, barkod, stok_kodu, urun_adi, birim) VALUES (1, 'ESKI', 'E', 'Eski', 'ADET')");
    }
}

// Waits that are meant to be long outlast the stall bound: another session holds the table for
// longer than stall_timeout but within lock_wait_timeout, and the run waits for it and finishes.
TEST_F(Reliability, LockWaitsLongerThanTheStallBoundStillWork) {
    stallSeconds_ = 1;
    lockWaitSeconds_ = 5;
    for (const char* mode : {"rows", "atomic"}) {
        SCOPED_TRACE(mode);
        mode_ = mode;
        auto form = connectedWindow("dorvika2008");
        auto other = target_->connect();
        other.execute("LOCK TABLES urunler WRITE");
        std::thread release([&other] {
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            other.execute("UNLOCK TABLES");
        });
        const auto start = std::chrono::steady_clock::now();
        const auto boxes = press(form->Button4);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        release.join();
        std::printf("[ measured ] window, %s: waited out a 2.5 s lock with stall_timeout = 1, %.2f s in all\n", mode, seconds);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text.section(QLatin1Char('\n'), 0, 0), QStringLiteral("İşlem tamamlandı!"));
        EXPECT_EQ(count(), "800");
        EXPECT_GE(seconds, 2.4);
    }
}

// Runs of many times the stall bound finish from the window in every mode, with their batches in
// flight while the next rows are made: the table lock's keep-alive never speaks beside a batch (an
// atomic run once failed a third of stall_timeout after it took the table). A global read lock of
// another session holds the run's first write for 3.5 s with stall_timeout = 1.
TEST_F(Reliability, RunsOfManyTimesTheStallBoundFinish) {
    stallSeconds_ = 1;
    lockWaitSeconds_ = 10;
    // More rows than one batch holds.
    std::vector<SourceValues> many;
    for (int i = 0; i < 3000; ++i) many.push_back({{"Kodu", std::to_string(200000 + i)}, {"Adi", "Ürün " + std::to_string(i)}});
    setStokKartRows(many);
    for (const char* mode : {"rows", "atomic", "merge"}) {
        SCOPED_TRACE(mode);
        mode_ = mode;
        // Something for the merge to write.
        exec("UPDATE urunler SET urun_adi = 'Eski' ORDER BY id LIMIT 5");
        auto form = connectedWindow("dorvika2008");
        auto other = target_->server().connect();
        other.execute("FLUSH TABLES WITH READ LOCK");
        std::thread release([&other] {
            std::this_thread::sleep_for(std::chrono::milliseconds(3500));
            other.execute("UNLOCK TABLES");
        });
        const auto start = std::chrono::steady_clock::now();
        const auto boxes = press(form->Button4);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        release.join();
        std::printf("[ measured ] window, %s: held 3.5 s with stall_timeout = 1, %.2f s in all\n", mode, seconds);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text.section(QLatin1Char('\n'), 0, 0), QStringLiteral("İşlem tamamlandı!"))
            << boxes[0].text.toStdString();
        EXPECT_EQ(count(), "3000");
        EXPECT_EQ(*rows("SELECT COUNT(*) FROM urunler WHERE urun_adi = 'Eski'")[0][0], "0");
        EXPECT_GE(seconds, 3.0);
    }
}

// A MySQL server that stops during the run, and a SQL Server that is gone when the source is read.
TEST_F(Reliability, StoppedServersEndTheRunAndTheNextBaglanConnectsAfresh) {
    MariaDbServer own;
    own.start();
    const std::uint16_t port = own.port();
    auto loadTargets = [&] {
        own.execute("CREATE DATABASE IF NOT EXISTS velkandb");
        own.executeScript(referenceTargetsSql(), "velkandb");
    };
    loadTargets();
    auto form = window("dorvika2008");
    form->mysqldataEdit->setText(QStringLiteral("velkandb"));
    form->mysqlportEdit->setText(QString::number(port));
    form->mysqlSifreEdit->setText(QString::fromStdString(own.rootPassword()));
    press(form->Button1);
    press(form->Button3);
    ASSERT_EQ(form->Label2->text(), QStringLiteral("Mysql Bağlandı"));

    MariaDbSession holder = holdRow400(own, "velkandb");
    inRows(*form, [&] {
        awaitHeld(own);
        own.stop();
    });
    auto boxes = press(form->Button4);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].text.contains(QStringLiteral("urunler tablosu boşaltıldı; şimdi yalnızca hatadan önce yazılan")))
        << boxes[0].text.toStdString();
    EXPECT_EQ(form->Label2->text(), QStringLiteral("Mysql Bağlantı Yok"));

    MariaDbOptions same;
    same.port = port;
    own.start(same);
    loadTargets();
    EXPECT_TRUE(press(form->Button3).empty());
    boxes = press(form->Button4);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, QStringLiteral("İşlem tamamlandı!"));

    // The SQL Server side gone before the source is read: nothing of the target changes.
    const std::string before = *own.query("SELECT COUNT(*) FROM velkandb.urunler")[0][0];
    const std::uint16_t sqlPort = server_->port();
    server_->stop();
    boxes = press(form->Button4);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].text.endsWith(QStringLiteral("urunler tablosu olduğu gibi kaldı; hiçbir satırı değişmedi.")))
        << boxes[0].text.toStdString();
    EXPECT_EQ(form->Label1->text(), QStringLiteral("Sql Bağlantı Yok")) << boxes[0].text.toStdString();
    EXPECT_EQ(*own.query("SELECT COUNT(*) FROM velkandb.urunler")[0][0], before);
    server_->start("127.0.0.1", sqlPort);
    EXPECT_TRUE(press(form->Button1).empty());
    EXPECT_EQ(form->Label1->text(), QStringLiteral("Sql Bağlandı"));
}

// A user who may not empty, write or read the table is refused before anything is emptied, with
// the missing right named; a refusal about a row is logged and the run goes on, while a refusal of
// the run (a server made read-only meanwhile) ends it.
TEST_F(Reliability, RightsAreCheckedFirstAndOnlyRowRefusalsLetTheRunGoOn) {
    const std::string user = "magaza";
    target_->server().createUser(user, "magaza-pw", target_->name());
    for (const char* privilege : {"DROP", "INSERT", "SELECT"}) {
        SCOPED_TRACE(privilege);
        for (const char* host : {"%", "localhost"}) {
            target_->server().execute(std::string("REVOKE ") + privilege + " ON `" + target_->name() + "`.* FROM '" +
                                      user + "'@'" + host + "'");
        }
        auto form = window("dorvika2008");
        form->mysqlUseredit->setText(QString::fromStdString(user));
        form->mysqlSifreEdit->setText(QStringLiteral("magaza-pw"));
        press(form->Button1);
        press(form->Button3);
        const auto boxes = press(form->Button4);
        ASSERT_EQ(boxes.size(), 1u);
        // The rights the way of writing needs are looked up first; reading is tried with the field check.
        EXPECT_TRUE(boxes[0].text.contains(QString::fromStdString(std::string(privilege) + " yetkisi yok")) ||
                    boxes[0].text.contains(QString::fromStdString(std::string(privilege) + " command denied")))
            << boxes[0].text.toStdString();
        EXPECT_TRUE(boxes[0].text.endsWith(QStringLiteral("urunler tablosu olduğu gibi kaldı; hiçbir satırı değişmedi.")));
        EXPECT_EQ(rows("SELECT barkod FROM urunler"), (Rows{{"ESKI"}}));
        for (const char* host : {"%", "localhost"}) {
            target_->server().execute(std::string("GRANT ") + privilege + " ON `" + target_->name() + "`.* TO '" +
                                      user + "'@'" + host + "'");
        }
    }

    // A row refused for its value: logged, and the run goes on to its closing box.
    exec("ALTER TABLE urunler ADD CONSTRAINT kod_uzun CHECK (barkod <> '100500')");
    auto form = window("dorvika2008");
    form->mysqlUseredit->setText(QString::fromStdString(user));
    form->mysqlSifreEdit->setText(QStringLiteral("magaza-pw"));
    press(form->Button1);
    press(form->Button3);
    auto boxes = press(form->Button4);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, QStringLiteral("İşlem tamamlandı!"));
    EXPECT_EQ(lines(form->Memo2).size(), 2);
    EXPECT_EQ(count(), "799");

    // The server turned read-only during the run: the run ends and says what the table holds.
    MariaDbSession holder = holdRow400(target_->server(), target_->name());
    inRows(*form, [&] {
        awaitHeld(target_->server());
        target_->server().execute("SET GLOBAL read_only = ON");
        holder.execute("DO RELEASE_LOCK('korvalo_test')");
    });
    boxes = press(form->Button4);
    target_->server().execute("SET GLOBAL read_only = OFF");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].text.contains(QStringLiteral("read-only"))) << boxes[0].text.toStdString();
    EXPECT_TRUE(boxes[0].text.endsWith(QString::fromStdString(
        "urunler tablosu boşaltıldı; şimdi yalnızca hatadan önce yazılan " + count() + " satırı tutuyor.")))
        << boxes[0].text.toStdString();
}

// Another session's lock makes a statement wait only as long as the settings say, and the box says
// the table is locked; another run of the same table is refused at once.
TEST_F(Reliability, LocksOfOtherSessionsAndOtherRunsAreReported) {
    lockWaitSeconds_ = 1;
    auto form = connectedWindow("dorvika2008");
    {
        auto other = target_->connect();
        other.execute("LOCK TABLES urunler WRITE");
        const auto boxes = press(form->Button4);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_TRUE(boxes[0].text.contains(QStringLiteral("urunler tablosu başka bir oturum tarafından kilitli")))
            << boxes[0].text.toStdString();
        other.execute("UNLOCK TABLES");
    }
    EXPECT_EQ(rows("SELECT barkod FROM urunler"), (Rows{{"ESKI"}}));

    {
        auto otherRun = target_->connect();
        ASSERT_EQ(otherRun.scalar("SELECT GET_LOCK('korvalo." + target_->name() + ".urunler', 0)"), Cell("1"));
        const auto boxes = press(form->Button4);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_TRUE(boxes[0].text.startsWith(QStringLiteral("Başka bir aktarım şu anda urunler tablosunu yazıyor")))
            << boxes[0].text.toStdString();
        EXPECT_EQ(rows("SELECT barkod FROM urunler"), (Rows{{"ESKI"}}));
    }
    // A run that dies gives the table back with its connection; the server lets go of a closed
    // session's locks a moment after the client has gone.
    const std::string lockFree = "SELECT IS_FREE_LOCK('korvalo." + target_->name() + ".urunler')";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (rows(lockFree) != Rows{{"1"}} && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(rows(lockFree), (Rows{{"1"}}));
    const auto boxes = press(form->Button4);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, QStringLiteral("İşlem tamamlandı!"));
}

// A database the server refuses closes the connection; ports outside 0–65535 connect nowhere; a
// database named beyond ASCII is reached, at login and by a switch; no password is built in.
TEST_F(Reliability, TheConnectionPanelRefusesWhatWouldGoWrong) {
    auto form = connectedWindow("dorvika2008");
    form->mysqldataEdit->setText(QStringLiteral("yok_boyle_bir_db"));
    auto boxes = press(form->Button3);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].text.contains(QStringLiteral("Unknown database"))) << boxes[0].text.toStdString();
    EXPECT_FALSE(form->CnnMysql->Connected());
    EXPECT_EQ(form->Label2->text(), QStringLiteral("Mysql Bağlantı Yok"));
    boxes = press(form->Button4);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(rows("SELECT barkod FROM urunler"), (Rows{{"ESKI"}}));

    form->mysqldataEdit->setText(QString::fromStdString(target_->name()));
    for (const char* port : {"-1", "65536", "68947"}) {
        SCOPED_TRACE(port);
        form->mysqlportEdit->setText(QString::fromLatin1(port));
        boxes = press(form->Button3);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_TRUE(boxes[0].text.contains(QStringLiteral("0 ile 65535 arasında"))) << boxes[0].text.toStdString();
        EXPECT_FALSE(form->CnnMysql->Connected());
    }

    const std::string dukkan = "dükkân";
    target_->server().execute("CREATE DATABASE `" + dukkan + "` CHARACTER SET utf8mb4");
    target_->server().executeScript(referenceTargetsSql(), dukkan);
    form->mysqlportEdit->setText(QString::number(target_->server().port()));
    for (const bool switched : {false, true}) {
        SCOPED_TRACE(switched ? "switch" : "login");
        form->mysqldataEdit->setText(QString::fromStdString(switched ? target_->name() : dukkan));
        EXPECT_TRUE(press(form->Button3).empty());
        if (switched) {
            form->mysqldataEdit->setText(QString::fromStdString(dukkan));
            EXPECT_TRUE(press(form->Button3).empty());
        }
        ASSERT_TRUE(form->CnnMysql->Connected());
        boxes = press(form->Button4);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, QStringLiteral("İşlem tamamlandı!"));
        EXPECT_EQ(target_->server().query("SELECT COUNT(*) FROM `" + dukkan + "`.urunler")[0][0], Cell("800"));
        form->CnnMysql->Disconnect();
    }
    target_->server().dropDatabase(dukkan);

    TForm1 plain{Settings{}};
    EXPECT_TRUE(plain.mysqlSifreEdit->text().isEmpty());
}

}  // namespace
}  // namespace korvalo::test
