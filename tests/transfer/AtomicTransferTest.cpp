// Atomic rebuilds: the same outcome as writing row by row, readers see the old table or the whole
// new one, and a run that fails anywhere leaves the table exactly as it was.
#include "TransferFixture.h"

#include "db/EUniError.h"
#include "db/TUniTable.h"
#include "transfer/merge/RemovalGuard.h"
#include "transfer/TransferCommands.h"
#include "transfer/TransferRun.h"

#include <QApplication>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace korvalo::test {
namespace {

// What a person sees of a run in the window, and what the table holds after it.
struct Outcome {
    QStringList upper, lower;
    QString label;
    std::vector<QString> boxes;  // a closing box by its first line
    QString counts;              // what a closing box says after its first line
    Rows table;
};

class AtomicTransfer : public ShopTest {
protected:
    void startSample(std::size_t products, std::size_t accounts) {
        sample::SampleOptions options{.seed = 11, .products = products, .accounts = accounts};
        fixture_ = sample::SampleFixture(options, sample::RowStorage::Stored);
        startSource();
    }

    std::string checksum(const std::string& table) { return *rows("CHECKSUM TABLE " + table + " EXTENDED")[0][1]; }

    Outcome run(const std::string& mode, const std::string& database, QPushButton* TForm1::*button,
                const std::string& table, bool withId) {
        mode_ = mode;
        auto form = connectedWindow(database);
        Outcome o;
        for (const CaughtBox& box : press((*form).*button)) {
            const bool closing = box.icon == QMessageBox::NoIcon;
            o.boxes.push_back(closing ? box.text.section(QLatin1Char('\n'), 0, 0) : box.text);
            if (closing) o.counts = box.text.section(QLatin1Char('\n'), 1);
        }
        o.upper = lines(form->Memo1);
        o.lower = lines(form->Memo2);
        o.label = form->Label5->text();
        o.table = contents(table, withId);
        return o;
    }

    // Every column but the ones the server stamps with the time of writing; the id only where
    // the two ways may number rows alike.
    Rows contents(const std::string& table, bool withId) {
        const std::string key = table == "urunler" ? "id" : "cari_id";
        const std::string columns = *rows("SELECT GROUP_CONCAT(COLUMN_NAME ORDER BY ORDINAL_POSITION) FROM "
                                          "information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
                                          "TABLE_NAME = '" + table + "' AND COLUMN_NAME NOT IN ('created_at', "
                                          "'updated_at'" + (withId ? std::string() : ", '" + key + "'") + ")")[0][0];
        return rows("SELECT " + columns + " FROM " + table + " ORDER BY " + key);
    }

    void expectSame(const Outcome& rowsMode, const Outcome& atomic) {
        EXPECT_EQ(rowsMode.upper, atomic.upper);
        EXPECT_EQ(rowsMode.lower, atomic.lower);
        EXPECT_EQ(rowsMode.label, atomic.label);
        EXPECT_EQ(rowsMode.boxes, atomic.boxes);
        // Only the atomic run's closing box says what it did, in a line of its own.
        EXPECT_TRUE(rowsMode.counts.isEmpty()) << rowsMode.counts.toStdString();
        if (!atomic.counts.isEmpty()) {
            EXPECT_TRUE(atomic.counts.startsWith(QString::fromStdString(
                "Tablo yeniden kuruldu: " + GroupedCount(atomic.table.size()) + " eklendi, ")))
                << atomic.counts.toStdString();
            EXPECT_EQ(atomic.counts.contains(QStringLiteral(", 0 reddedildi")), atomic.lower.isEmpty())
                << atomic.counts.toStdString();
        }
        EXPECT_EQ(rowsMode.table.size(), atomic.table.size());
        for (std::size_t r = 0; r < std::min(rowsMode.table.size(), atomic.table.size()); ++r) {
            for (std::size_t c = 0; c < rowsMode.table[r].size(); ++c) {
                ASSERT_EQ(rowsMode.table[r][c], atomic.table[r][c]) << "row " << r << ", column " << c;
            }
        }
    }

    std::vector<std::string> leftovers() {
        std::vector<std::string> names;
        for (const Row& r : rows("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                                 "AND TABLE_NAME LIKE 'korvalo%'")) {
            names.push_back(*r[0]);
        }
        return names;
    }
};

// Both editions and both account commands, with and without a unique key on the code: the panes,
// the label, the boxes and every column of every row agree with a row-by-row run.
TEST_F(AtomicTransfer, GivesTheSameTablesAsRowByRow) {
    startSample(3000, 800);
    struct Case {
        const char* what;
        const char* database;
        QPushButton* TForm1::*button;
        const char* table;
        const char* uniqueKey;  // nullptr: none
    };
    const Case cases[] = {
        {"web edition", "dorvikaweb", &TForm1::Button2, "urunler", nullptr},
        {"2008 edition", "dorvika2008", &TForm1::Button4, "urunler", nullptr},
        {"2008 edition, unique code", "dorvika2008", &TForm1::Button4, "urunler", "barkod"},
        {"accounts", "dorvika2008", &TForm1::Button5, "cari_kart", nullptr},
        {"accounts rounded", "dorvika2008", &TForm1::Button6, "cari_kart", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.uniqueKey) exec(std::string("ALTER TABLE ") + c.table + " ADD UNIQUE KEY code_u (" + c.uniqueKey + ")");
        const Outcome byRows = run("rows", c.database, c.button, c.table, true);
        const Outcome atomic = run("atomic", c.database, c.button, c.table, true);
        ASSERT_FALSE(byRows.table.empty());
        EXPECT_FALSE(atomic.counts.isEmpty());
        expectSame(byRows, atomic);
        EXPECT_TRUE(leftovers().empty());
        if (c.uniqueKey) exec(std::string("ALTER TABLE ") + c.table + " DROP KEY code_u");
    }
}

// A unique key that refuses an account ends both runs with the same box; the atomic run leaves the
// table as it was.
TEST_F(AtomicTransfer, RefusedAccountLeavesTheTableAsItWas) {
    auto& db = fixture_.addDatabase("dorvika2008");
    AddSourceTable(db, bindings::kKart);
    for (int i = 0; i < 3000; ++i) {
        AddSourceRow(*db.findTable("Kart"), {{"Kodu", i == 2500 ? std::string("C7") : "C" + std::to_string(i)},
                                             {"Adi", "Cari " + std::to_string(i)}});
    }
    startSource();
    exec("ALTER TABLE cari_kart ADD UNIQUE KEY code_u (cari_kod)");
    exec("INSERT INTO cari_kart (firma_id, cari_kod, cari_adi) VALUES (1, 'ESKI', 'Eski cari')");
    const std::string before = checksum("cari_kart");
    const Outcome atomic = run("atomic", "dorvika2008", &TForm1::Button5, "cari_kart", true);
    ASSERT_EQ(atomic.boxes.size(), 1u);
    ASSERT_TRUE(atomic.boxes[0].startsWith(QStringLiteral("Duplicate entry"))) << atomic.boxes[0].toStdString();
    EXPECT_TRUE(atomic.boxes[0].endsWith(QStringLiteral("cari_kart tablosu olduğu gibi kaldı; hiçbir satırı değişmedi.")))
        << atomic.boxes[0].toStdString();
    EXPECT_EQ(checksum("cari_kart"), before);
    EXPECT_TRUE(leftovers().empty());

    const Outcome byRows = run("rows", "dorvika2008", &TForm1::Button5, "cari_kart", true);
    ASSERT_EQ(byRows.boxes.size(), 1u);
    // The same refusal of the same row, first line for first line.
    EXPECT_EQ(byRows.boxes[0].section(QLatin1Char('\n'), 0, 0), atomic.boxes[0].section(QLatin1Char('\n'), 0, 0));
    EXPECT_EQ(byRows.label, atomic.label);
}

// A row the server refuses in the middle of a batch is refused alone, and a later row with its code
// is written, as row by row.
TEST_F(AtomicTransfer, RefusedRowInABatchIsRefusedAlone) {
    auto& db = fixture_.addDatabase("dorvikaweb");
    AddSourceTable(db, bindings::kStokKart);
    auto& t = *db.findTable("STOK_KART");
    for (int i = 0; i < 4500; ++i) {
        const bool refused = i == 1500 || i == 3999;
        AddSourceRow(t, {{"STOK_BARKOD", i == 1700 ? std::string("1500") : std::to_string(i)},
                         {"STOK_AD", "Ürün " + std::to_string(i)},
                         {"ALIS_FIYAT", refused ? "-1" : "2.5"}});
    }
    startSource();
    exec("ALTER TABLE urunler ADD CONSTRAINT fiyat_pozitif CHECK (alis_fiyati >= 0)");
    const Outcome byRows = run("rows", "dorvikaweb", &TForm1::Button2, "urunler", true);
    const Outcome atomic = run("atomic", "dorvikaweb", &TForm1::Button2, "urunler", true);
    ASSERT_EQ(atomic.lower.size(), 4);
    EXPECT_TRUE(atomic.lower[1].contains(QStringLiteral("fiyat_pozitif"))) << atomic.lower[1].toStdString();
    expectSame(byRows, atomic);
    EXPECT_EQ(atomic.table.size(), 4498u);
}

// A unique key on the code that refuses a few of many rows (codes that differ only in letter case,
// which the duplicate test tells apart and the key does not): the same rows refused, in the same
// order, with the same entries, counts and ids as row by row.
TEST_F(AtomicTransfer, UniqueKeyRefusingAFewOfManyRowsGivesWhatRowByRowGives) {
    auto& db = fixture_.addDatabase("dorvikaweb");
    AddSourceTable(db, bindings::kStokKart);
    auto& t = *db.findTable("STOK_KART");
    const std::map<int, std::string> lowered = {{700, "k12"}, {2100, "k2000"}, {2101, "k2000"}, {4100, "k4099"},
                                                {7999, "k7000"}};
    for (int i = 0; i < 8000; ++i) {
        const auto l = lowered.find(i);
        AddSourceRow(t, {{"STOK_BARKOD", l != lowered.end() ? l->second : "K" + std::to_string(i)},
                         {"STOK_AD", "Ürün " + std::to_string(i)},
                         {"ALIS_FIYAT", "2.5"}});
    }
    startSource();
    exec("ALTER TABLE urunler ADD UNIQUE KEY barkod_u (barkod)");
    const Outcome byRows = run("rows", "dorvikaweb", &TForm1::Button2, "urunler", true);
    const Outcome atomic = run("atomic", "dorvikaweb", &TForm1::Button2, "urunler", true);
    ASSERT_EQ(atomic.lower.size(), 2 * lowered.size());
    EXPECT_TRUE(atomic.lower[1].contains(QStringLiteral("Duplicate entry 'k12'"))) << atomic.lower[1].toStdString();
    expectSame(byRows, atomic);
    EXPECT_EQ(atomic.table.size(), 8000u - lowered.size());
    EXPECT_TRUE(leftovers().empty());
}

// A table whose engine cannot roll back is refused by atomic and merge mode before any change, by
// its engine's name; rows mode still writes it.
TEST_F(AtomicTransfer, TableWithoutTransactionsIsRefusedByName) {
    startSample(300, 10);
    for (const char* engine : {"MyISAM", "Aria"}) {
        SCOPED_TRACE(engine);
        exec(std::string("ALTER TABLE urunler ENGINE=") + engine);
        exec("INSERT INTO urunler (firma_id, barkod, stok_kodu, urun_adi, birim) VALUES (1, 'ESKI', 'E', 'Eski', 'ADET')");
        const std::string before = checksum("urunler");
        for (const char* mode : {"atomic", "merge"}) {
            SCOPED_TRACE(mode);
            const Outcome refused = run(mode, "dorvika2008", &TForm1::Button4, "urunler", true);
            ASSERT_EQ(refused.boxes.size(), 1u);
            EXPECT_TRUE(refused.boxes[0].contains(QString::fromLatin1(engine))) << refused.boxes[0].toStdString();
            EXPECT_TRUE(refused.boxes[0].contains(QStringLiteral("mode = rows"))) << refused.boxes[0].toStdString();
            EXPECT_TRUE(refused.boxes[0].contains(QStringLiteral("InnoDB"))) << refused.boxes[0].toStdString();
            EXPECT_EQ(checksum("urunler"), before);
            EXPECT_TRUE(leftovers().empty());
        }
        const Outcome byRows = run("rows", "dorvika2008", &TForm1::Button4, "urunler", true);
        ASSERT_EQ(byRows.boxes.size(), 1u);
        EXPECT_EQ(byRows.boxes[0], QStringLiteral("İşlem tamamlandı!"));
        EXPECT_GT(byRows.table.size(), 200u);
    }
}

// The clean-up of dead runs' tables takes exactly this table's helper names: those of `cari` stay
// when `cari_kart` runs, and so does a name of another shape.
TEST_F(AtomicTransfer, CleanUpTakesOnlyThisTablesHelpers) {
    startSample(50, 300);
    exec("CREATE TABLE cari LIKE cari_kart");
    for (const char* name : {"korvalo_new_cari_20250101000000_7", "korvalo_old_cari_20250101000000_7",
                             "korvalo_new_cari_kart_20250101000000_8", "korvalo_old_cari_kart_20250101000000_8",
                             "korvalo_new_cari_kart_yedek"}) {
        exec(std::string("CREATE TABLE ") + name + " LIKE cari_kart");
    }
    const Outcome o = run("atomic", "dorvika2008", &TForm1::Button5, "cari_kart", true);
    ASSERT_EQ(o.boxes.size(), 1u);
    EXPECT_EQ(o.boxes[0], QStringLiteral("Bitti"));
    std::vector<std::string> left = leftovers();
    std::sort(left.begin(), left.end());
    const std::vector<std::string> kept = {"korvalo_new_cari_20250101000000_7", "korvalo_new_cari_kart_yedek",
                                           "korvalo_old_cari_20250101000000_7"};
    EXPECT_EQ(left, kept);
}

// Fails the run at one point: the view's progress callback acts at a given row.
class FailingView : public TransferView {
public:
    std::function<void(std::int32_t)> atRow;
    void SetProgress(const std::string&) override {}
    void RowProgress(std::int32_t row, std::int32_t) override {
        if (atRow) atRow(row);
    }
    void ClearPanes() override {}
    void AddDuplicateNotice(const WideString&) override {}
    void AddErrorEntry(const std::string&) override {}
    void ProcessMessages() override {}
    void ShowClosingMessage(const std::string&) override { closed = true; }
    bool closed = false;
};

// The link killed before the first batch, in the middle, and a swap that cannot get the table: the
// table keeps its checksum, the failure says so, readers meanwhile see only the old rows, and the
// next run succeeds.
TEST_F(AtomicTransfer, FailureAtAnyPointLeavesTheTableAsItWas) {
    startSample(5000, 10);
    exec("INSERT INTO urunler (firma_id, barkod, stok_kodu, urun_adi, birim) VALUES (1, 'ESKI', 'E', 'Eski', 'ADET')");
    const std::string before = checksum("urunler");
    const CommandDef& def = CommandNamed("products-2008");
    auto killTarget = [&] {
        const std::string others = "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" + target_->name() +
                                   "' AND ID <> CONNECTION_ID()";
        for (const Row& r : target_->server().query(others)) target_->server().execute("KILL " + *r[0]);
        // A killed session lets go of its lock only when it has ended, a moment after KILL returns;
        // the next case's run must not find it still held.
        for (int i = 0; i < 500 && !target_->server().query(others).empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    std::optional<MariaDbSession> locker;
    struct Case {
        const char* what;
        std::int32_t row;  // the source row at which it acts
        std::function<void()> act;
    };
    const Case cases[] = {
        {"first batch", 10, killTarget},
        {"middle", 4100, killTarget},
        {"swap", 4999,
         [&] {
             locker.emplace(target_->connect());
             locker->execute("LOCK TABLES urunler READ");
         }},
    };
    lockWaitSeconds_ = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto form = connectedWindow("dorvika2008");
        FailingView view;
        std::string seenByReader;
        view.atRow = [&](std::int32_t row) {
            if (row == 2500) seenByReader = checksum("urunler");
            if (row == c.row) c.act();
        };
        RunOptions options;
        options.mode = WriteMode::Atomic;
        try {
            RunTransfer({def, *form->SKart, *form->urunler, *form->UniQuery1}, view, options);
            FAIL() << "the run went through";
        } catch (const ETransferFailed& e) {
            EXPECT_NE(e.Message().find("urunler tablosu olduğu gibi kaldı"), std::string::npos) << e.Message();
            EXPECT_EQ(e.Summary().tableChanged, TableChange::Unchanged);
            // The table holds none of the run's rows.
            EXPECT_EQ(e.Summary().written, 0u);
        }
        locker.reset();
        EXPECT_FALSE(view.closed);
        EXPECT_EQ(checksum("urunler"), before);
        if (c.row > 2500) {
            EXPECT_EQ(seenByReader, before);
        }
    }

    // Whatever a dead run left beside the table goes with the next run, which succeeds.
    exec("CREATE TABLE korvalo_new_urunler_20250101000000_7 LIKE urunler");
    const Outcome after = run("atomic", "dorvika2008", &TForm1::Button4, "urunler", true);
    ASSERT_EQ(after.boxes.size(), 1u);
    EXPECT_EQ(after.boxes[0], QStringLiteral("İşlem tamamlandı!"));
    EXPECT_NE(checksum("urunler"), before);
    EXPECT_TRUE(leftovers().empty());
}

// Closing the window during an atomic run asks first; yes leaves the table as it was.
TEST_F(AtomicTransfer, ClosingTheWindowLeavesTheTableAsItWas) {
    startSample(3000, 10);
    exec("INSERT INTO urunler (firma_id, barkod, stok_kodu, urun_adi, birim) VALUES (1, 'ESKI', 'E', 'Eski', 'ADET')");
    const std::string before = checksum("urunler");
    mode_ = "atomic";
    auto form = connectedWindow("dorvika2008");
    form->show();
    ModalBoxCatcher yes(QStringLiteral("Evet"));
    QTimer::singleShot(0, form.get(), [&] { form->close(); });
    QTest::mouseClick(form->Button4, Qt::LeftButton);
    ASSERT_EQ(yes.boxes().size(), 1u);
    EXPECT_TRUE(yes.boxes()[0].text.contains(QStringLiteral("urunler tablosu olduğu gibi kalır")))
        << yes.boxes()[0].text.toStdString();
    QApplication::processEvents();
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(checksum("urunler"), before);
    EXPECT_TRUE(leftovers().empty());
}

// What a swap would lose is refused before anything changes; table grants stay with the table.
TEST_F(AtomicTransfer, KeepsGrantsAndRefusesWhatASwapWouldLose) {
    startSample(200, 10);
    exec("INSERT INTO urunler (firma_id, barkod, stok_kodu, urun_adi, birim) VALUES (1, 'ESKI', 'E', 'Eski', 'ADET')");
    const std::string before = checksum("urunler");
    struct Case {
        const char* what;
        const char* setup;
        const char* undo;
        QString named;  // what the box names
    };
    const Case cases[] = {
        {"trigger", "CREATE TRIGGER urunler_iz AFTER INSERT ON urunler FOR EACH ROW SET @x = 1",
         "DROP TRIGGER urunler_iz", QStringLiteral("urunler_iz")},
        {"foreign key from another table",
         "CREATE TABLE siparis (urun_id INT, CONSTRAINT siparis_urun FOREIGN KEY (urun_id) REFERENCES urunler (id))",
         "DROP TABLE siparis", QStringLiteral("siparis_urun")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        exec(c.setup);
        const Outcome o = run("atomic", "dorvika2008", &TForm1::Button4, "urunler", true);
        ASSERT_EQ(o.boxes.size(), 1u);
        EXPECT_TRUE(o.boxes[0].contains(c.named)) << o.boxes[0].toStdString();
        EXPECT_EQ(checksum("urunler"), before);
        EXPECT_TRUE(leftovers().empty());
        exec(c.undo);
    }

    target_->server().execute("CREATE USER 'okur'@'%' IDENTIFIED BY 'okur-pw'");
    target_->server().execute("GRANT SELECT ON `" + target_->name() + "`.urunler TO 'okur'@'%'");
    const Outcome o = run("atomic", "dorvika2008", &TForm1::Button4, "urunler", true);
    ASSERT_EQ(o.boxes.size(), 1u);
    EXPECT_EQ(o.boxes[0], QStringLiteral("İşlem tamamlandı!"));
    auto reader = target_->server().connect({.user = "okur", .password = "okur-pw", .database = target_->name()});
    EXPECT_EQ(reader.scalar("SELECT COUNT(*) FROM urunler"), Cell(std::to_string(o.table.size())));
    target_->server().execute("DROP USER 'okur'@'%'");
}

// A table whose name leaves no room for the helper names and the lock's: helper names of at most
// 64 characters, and the lock named by the SHA-1 of its full name, as the server computes it.
TEST_F(AtomicTransfer, LongTableNameGetsShortHelperAndLockNames) {
    startSample(3000, 10);
    const std::string table(60, 'u');
    exec("CREATE TABLE " + table + " LIKE urunler");
    auto form = connectedWindow("dorvika2008");
    TUniTable target("longTable", form->urunler->Connection(), table, bindings::kUrunler.fields);
    FailingView view;
    std::vector<std::string> helpers;
    Cell lockHolder;
    view.atRow = [&](std::int32_t row) {
        if (row != 2500) return;
        helpers = leftovers();
        lockHolder = rows("SELECT IS_USED_LOCK(CONCAT('korvalo.', SHA1(CONCAT('korvalo.', DATABASE(), '." + table +
                          "'))))")[0][0];
    };
    RunOptions options;
    options.mode = WriteMode::Atomic;
    const RunSummary summary =
        RunTransfer({CommandNamed("products-2008"), *form->SKart, target, *form->UniQuery1}, view, options);
    EXPECT_EQ(summary.result, RunResult::Done);
    EXPECT_EQ(summary.tableChanged, TableChange::Changed);
    EXPECT_EQ(*rows("SELECT COUNT(*) FROM " + table)[0][0], std::to_string(summary.written));
    ASSERT_EQ(helpers.size(), 1u);
    EXPECT_LE(helpers[0].size(), 64u) << helpers[0];
    EXPECT_EQ(helpers[0].substr(0, 29), "korvalo_new_" + std::string(16, 'u') + "_") << helpers[0];
    EXPECT_TRUE(lockHolder.has_value());
    EXPECT_TRUE(leftovers().empty());
}

// Another session holds the table open in a transaction across the swap: each attempt at the
// RENAME waits at most 2 s and then lets the queued readers through, so a reader querying every
// 20 ms never waits much longer; the swap goes through once the table comes free, and a table
// that never does fails the run after lock_wait_timeout with the table as it was.
TEST_F(AtomicTransfer, SwapGivesWayToReadersWhileAnotherSessionHoldsTheTable) {
    using Clock = std::chrono::steady_clock;
    startSample(3000, 10);
    lockWaitSeconds_ = 6;
    struct Case {
        const char* what;
        int holdSeconds;  // -1: until the run has ended
    };
    for (const Case c : {Case{"freed after 4 s", 4}, Case{"never freed", -1}}) {
        SCOPED_TRACE(c.what);
        exec("TRUNCATE TABLE urunler");
        exec("INSERT INTO urunler (firma_id, barkod, stok_kodu, urun_adi, birim) VALUES (1, 'ESKI', 'E', 'Eski', 'ADET')");
        const std::string before = checksum("urunler");
        auto form = connectedWindow("dorvika2008");
        std::atomic<bool> done{false};
        std::atomic<long long> longestWaitMs{0};
        std::thread holder, reader;
        Clock::time_point held{};
        FailingView view;
        view.atRow = [&](std::int32_t row) {
            if (row != 3000) return;
            held = Clock::now();
            std::atomic<bool> holding{false};
            holder = std::thread([&, hold = c.holdSeconds] {
                MariaDbSession session = target_->connect();
                session.execute("START TRANSACTION");
                session.query("SELECT COUNT(*) FROM urunler");
                holding = true;
                const Clock::time_point until = hold < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::seconds(hold);
                while (!done && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                session.execute("COMMIT");
            });
            while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            reader = std::thread([&] {
                MariaDbSession session = target_->connect();
                while (!done) {
                    const Clock::time_point start = Clock::now();
                    session.query("SELECT COUNT(*) FROM urunler");
                    const long long ms =
                        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
                    if (ms > longestWaitMs) longestWaitMs = ms;
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            });
        };
        RunOptions options;
        options.mode = WriteMode::Atomic;
        std::optional<RunSummary> summary;
        std::string failure;
        try {
            summary = RunTransfer({CommandNamed("products-2008"), *form->SKart, *form->urunler, *form->UniQuery1},
                                  view, options);
        } catch (const ETransferFailed& e) {
            failure = e.Message();
            summary = e.Summary();
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - held).count();
        done = true;
        if (holder.joinable()) holder.join();
        if (reader.joinable()) reader.join();
        EXPECT_LT(longestWaitMs.load(), 3000) << "a reader waited " << longestWaitMs.load() << " ms";
        if (c.holdSeconds > 0) {
            EXPECT_EQ(failure, "");
            EXPECT_EQ(summary->tableChanged, TableChange::Changed);
            EXPECT_GE(seconds, c.holdSeconds - 0.5);
            EXPECT_LT(seconds, c.holdSeconds + 10);
            EXPECT_NE(checksum("urunler"), before);
        } else {
            EXPECT_NE(failure.find("Başka bir oturum urunler tablosunu 6 saniye boyunca açık tuttu"), std::string::npos)
                << failure;
            EXPECT_NE(failure.find("urunler tablosu olduğu gibi kaldı"), std::string::npos) << failure;
            EXPECT_EQ(summary->tableChanged, TableChange::Unchanged);
            EXPECT_EQ(summary->written, 0u);
            EXPECT_GE(seconds, lockWaitSeconds_ - 0.5);
            EXPECT_LT(seconds, lockWaitSeconds_ + 10);
            EXPECT_EQ(checksum("urunler"), before);
        }
        EXPECT_TRUE(leftovers().empty());
    }
}

// Batches are sized in the bytes the session sends: long texts of Turkish letters and typographic
// marks (two and three bytes each in UTF-8) into a server that takes packets of at most 1 MB.
TEST_F(AtomicTransfer, BatchesOfLongTurkishTextsFitASmallPacket) {
    MariaDbServer small;
    small.start({.durable = false, .extraServerArgs = {"--max-allowed-packet=1M"}});
    // The database goes before its server.
    struct Drop {
        std::unique_ptr<ScratchDatabase>& database;
        ~Drop() { database.reset(); }
    } drop{target_};
    target_ = std::make_unique<ScratchDatabase>(small);
    target_->loadReferenceTargets();
    mysqlCharset_ = "utf8mb4";
    auto& db = fixture_.addDatabase("dorvika2008");
    AddSourceTable(db, bindings::kKart);
    auto turkish = [](std::size_t length) {
        const std::string pattern = "Ş…“ğ”–ü—…ı";
        std::u16string text;
        const std::u16string wide = FromUtf8(pattern);
        while (text.size() < length) text += wide;
        return text.substr(0, length);
    };
    const std::string address = ToUtf8(turkish(100)), town = ToUtf8(turkish(30));
    for (int i = 0; i < 4000; ++i) {
        AddSourceRow(*db.findTable("Kart"), {{"Kodu", "C" + std::to_string(i)},
                                             {"Adi", ToUtf8(turkish(70))},
                                             {"Adresi", address},
                                             {"il", town},
                                             {"ilce", town}});
    }
    startSource();
    const Outcome o = run("atomic", "dorvika2008", &TForm1::Button5, "cari_kart", true);
    ASSERT_EQ(o.boxes.size(), 1u);
    EXPECT_EQ(o.boxes[0], QStringLiteral("Bitti"));
    EXPECT_EQ(o.table.size(), 4000u);
    EXPECT_EQ(rows("SELECT address FROM cari_kart WHERE cari_kod = 'C3999'")[0][0], Cell(address));
}


// The rule of a command, asking for every field of its source: the source is then read whole, with
// SELECT *, as it was before a transfer read only the columns its rule reads.
struct WholeReadRule final : RecordRule {
    WholeReadRule(const RecordRule& rule, std::size_t fields) : real(rule), count(fields) {}
    std::optional<WideString> DuplicateNotice(const SourceRow& row, TUniTable& target) const override {
        return real.DuplicateNotice(row, target);
    }
    std::optional<Assignments> Build(const SourceRow& row) const override { return real.Build(row); }
    std::vector<std::size_t> SourceFields() const override {
        std::vector<std::size_t> all(count);
        for (std::size_t f = 0; f < count; ++f) all[f] = f;
        return all;
    }
    const RecordRule& real;
    std::size_t count;
};

// Every command writes, byte for byte, the rows it wrote when it read the whole source table.
TEST_F(AtomicTransfer, EveryCommandWritesWhatAWholeReadOfTheSourceWrote) {
    startSample(3000, 800);
    for (const CommandDef& command : Commands()) {
        SCOPED_TRACE(command.name);
        const bool web = command.source.table == bindings::kStokKart.table;
        const std::string table(command.target.table);
        auto written = [&](const RecordRule& rule) {
            auto form = connectedWindow(web ? "dorvikaweb" : "dorvika2008");
            TUniTable& source = web ? *form->StokKart : command.source.table == bindings::kKart.table ? *form->Kart
                                                                                                       : *form->SKart;
            TUniTable& target = table == "urunler" ? *form->urunler : *form->cari_kart;
            CommandDef def = command;
            def.rule = &rule;
            FailingView view;
            RunOptions options;
            options.mode = WriteMode::Atomic;
            const RunSummary summary = RunTransfer({def, source, target, *form->UniQuery1}, view, options);
            EXPECT_GT(summary.written, 0u);
            return contents(table, true);
        };
        const WholeReadRule whole(*command.rule, command.source.fields.size());
        const Rows before = written(whole);
        const Rows now = written(*command.rule);
        ASSERT_EQ(now.size(), before.size());
        for (std::size_t r = 0; r < now.size(); ++r) ASSERT_EQ(now[r], before[r]) << "row " << r;
    }
}

}  // namespace
}  // namespace korvalo::test
