// A merge's apply on a live table: a row gets what an atomic run writes, renames that chain under
// a unique name go through, and what the shop's application writes meanwhile is seen; the apply
// locks only the rows it changes.
#include "TransferFixture.h"

#include "db/TUniTable.h"
#include "transfer/TransferCommands.h"
#include "transfer/TransferRun.h"

#include <chrono>
#include <thread>

namespace korvalo::test {
namespace {

using Clock = std::chrono::steady_clock;

struct Product {
    std::string code, name;
    std::string unit = "ADET";  // KG and ADET get a unit code, PAKET none
};

std::vector<Product> products(int count) {
    std::vector<Product> list;
    for (int i = 1; i <= count; ++i) list.push_back({"86900" + std::to_string(100 + i), "Ürün " + std::to_string(i)});
    return list;
}

class MergeApply : public ShopTest {
protected:
    // The 2008 edition's product cards, replaced whole between runs.
    void setProducts(const std::vector<Product>& products) {
        std::vector<SourceValues> rows;
        for (const Product& p : products) {
            rows.push_back({{"Kodu", p.code}, {"Adi", p.name}, {"Birim", p.unit}, {"Fiyat1", "1.5"},
                            {"AFiyat", "1.5"}, {"StokTipi", "N"}});
        }
        setStokKartRows(rows);
    }

    RunSummary run(WriteMode mode = WriteMode::Merge, PaneView* panes = nullptr) {
        auto form = connectedWindow("dorvika2008");
        PaneView own;
        RunOptions options;
        options.mode = mode;
        return RunTransfer({CommandNamed("products-2008"), *form->SKart, *form->urunler, *form->UniQuery1},
                           panes ? *panes : own, options);
    }

    std::string idOf(const std::string& code) {
        const Rows found = rows("SELECT id FROM urunler WHERE barkod = '" + code + "'");
        return found.size() == 1 ? *found[0][0] : "rows: " + std::to_string(found.size());
    }

    // A merge, while the shop's application does its part on a thread of its own.
    RunSummary mergeWhile(const std::function<void()>& application) {
        std::string failure;
        std::thread beside([&] {
            try {
                application();
            } catch (const std::exception& e) {
                failure = e.what();
            }
        });
        RunSummary s;
        try {
            s = run();
        } catch (...) {
            beside.join();
            throw;
        }
        beside.join();
        EXPECT_EQ(failure, "");
        return s;
    }

    // A trigger of the test's own holds an update of the row of this code until the returned
    // session lets go of its lock.
    MariaDbSession holdUpdatesOf(const std::string& code) {
        exec("CREATE TRIGGER bekle AFTER UPDATE ON urunler FOR EACH ROW SET @held = IF(NEW.barkod = '" + code +
             "', GET_LOCK('korvalo_test', 20) + RELEASE_LOCK('korvalo_test'), 0)");
        MariaDbSession holder = target_->connect();
        holder.execute("DO GET_LOCK('korvalo_test', 0)");
        return holder;
    }

    // Waits until a session of the test's server is in the state the condition on
    // information_schema.PROCESSLIST describes.
    static constexpr const char* kLockingRead = "COMMAND = 'Execute' AND INFO LIKE '%FOR UPDATE'";
    static constexpr const char* kHeldUpdate = "STATE = 'User lock'";
    bool awaitWaiting(const std::string& condition) {
        for (int i = 0; i < 400; ++i) {
            const Rows n = target_->server().query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE " + condition);
            if (*n[0][0] != "0") return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

void expectCounts(const RunSummary& s, std::size_t added, std::size_t removed, std::size_t changed, std::size_t unchanged) {
    EXPECT_EQ(s.merge.added, added);
    EXPECT_EQ(s.merge.removed, removed);
    EXPECT_EQ(s.merge.changed, changed);
    EXPECT_EQ(s.merge.unchanged, unchanged);
    EXPECT_EQ(s.written, added + changed);
}

// A product that loses its unit code: the column it no longer writes gets its default, whatever
// that is, exactly as an atomic run writes the row.
TEST_F(MergeApply, ALeftOutColumnGetsItsDefaultAsAnAtomicRunWritesIt) {
    const char* const columns[] = {"VARCHAR(3) NOT NULL DEFAULT ''", "VARCHAR(3) NULL DEFAULT 'YOK'"};
    for (const char* column : columns) {
        SCOPED_TRACE(column);
        exec("TRUNCATE TABLE urunler");
        exec(std::string("ALTER TABLE urunler MODIFY birim_kodu ") + column);
        std::vector<Product> source = products(3);
        source[0].unit = "KG";
        source[1].unit = "KG";
        setProducts(source);
        run();
        EXPECT_EQ(rows("SELECT birim_kodu FROM urunler WHERE barkod = '86900101'")[0][0], "KGM");
        source[0].unit = "PAKET";
        setProducts(source);
        expectCounts(run(), 0, 0, 1, 2);
        const std::string sql = "SELECT barkod, birim, birim_kodu FROM urunler ORDER BY barkod";
        const Rows merged = rows(sql);
        run(WriteMode::Atomic);
        EXPECT_EQ(merged, rows(sql));
        EXPECT_NE(merged[0][2], "KGM");
    }
}

// Under a unique name, renames that chain go through whatever order the rows come in; two
// products that swap names cannot, and each is reported by its code. An atomic run, which builds
// the table anew, writes both.
TEST_F(MergeApply, RenamesThatChainUnderAUniqueNameGoThroughAndASwapIsNamedByItsCodes) {
    std::vector<Product> source = products(5);
    setProducts(source);
    run();
    exec("ALTER TABLE urunler ADD UNIQUE KEY ad_u (urun_adi)");
    source[0].name = "Ürün 2";  // takes the name 86900102 gives up
    source[1].name = "Ürün 3";  // and that one the name 86900103 gives up
    source[2].name = "Ürün 3 yeni";
    source[3].name = "Ürün 5";  // 86900104 and 86900105 swap names
    source[4].name = "Ürün 4";
    setProducts(source);
    PaneView panes;
    const RunSummary s = run(WriteMode::Merge, &panes);
    EXPECT_EQ(s.result, RunResult::DoneRefusals);
    EXPECT_EQ(s.refused, 2u);
    expectCounts(s, 0, 0, 3, 0);
    ASSERT_EQ(panes.errors.size(), 2u);
    EXPECT_NE(panes.errors[0].find("Duplicate entry 'Ürün 5'"), std::string::npos) << panes.errors[0];
    EXPECT_NE(panes.errors[0].find("kod: 86900104"), std::string::npos) << panes.errors[0];
    EXPECT_NE(panes.errors[1].find("Duplicate entry 'Ürün 4'"), std::string::npos) << panes.errors[1];
    EXPECT_NE(panes.errors[1].find("kod: 86900105"), std::string::npos) << panes.errors[1];
    const std::string sql = "SELECT barkod, urun_adi FROM urunler ORDER BY barkod";
    EXPECT_EQ(rows(sql), (Rows{{"86900101", "Ürün 2"}, {"86900102", "Ürün 3"}, {"86900103", "Ürün 3 yeni"},
                               {"86900104", "Ürün 4"}, {"86900105", "Ürün 5"}}));
    run(WriteMode::Atomic);
    EXPECT_EQ(rows(sql), (Rows{{"86900101", "Ürün 2"}, {"86900102", "Ürün 3"}, {"86900103", "Ürün 3 yeni"},
                               {"86900104", "Ürün 5"}, {"86900105", "Ürün 4"}}));
}

// The shop's application holds a row the merge changes, so the merge waits for it. Meanwhile the
// application deletes that row and adds a product of a code the run adds too. The merge adds the
// deleted product again (not counted as changed) and gives the application's row of the new code
// the till's values (not a second row of that code). While the merge is held inside its update of
// that row, after it looked for the code through the whole table, another row can be changed at
// once.
TEST_F(MergeApply, SeesWhatTheShopWritesMeanwhileAndLocksOnlyWhatItChanges) {
    exec("ALTER TABLE urunler ADD COLUMN web_aciklama VARCHAR(100) NULL");
    std::vector<Product> source = products(6);
    setProducts(source);
    run();
    MariaDbSession holder = holdUpdatesOf("86900107");
    source[1].name = "Ürün 2 yeni";
    source[2].name = "Ürün 3 yeni";
    source.push_back({"86900107", "Ürün 7"});
    setProducts(source);
    const std::string untouchedId = idOf("86900101"), deletedId = idOf("86900103");

    MariaDbSession shop = target_->connect();
    shop.execute("START TRANSACTION");
    shop.execute("SELECT id FROM urunler WHERE id = " + deletedId + " FOR UPDATE");
    int waits = 0;
    std::string shopsId, untouchedError;
    Clock::duration untouched{};
    const RunSummary s = mergeWhile([&] {
        if (awaitWaiting(kLockingRead)) ++waits;
        shop.execute("DELETE FROM urunler WHERE id = " + deletedId);
        shop.execute("INSERT INTO urunler (firma_id, barkod, stok_kodu, urun_adi, birim, web_aciklama) "
                     "VALUES (1, '86900107', 'W', 'Web', 'ADET', 'Web kaydı')");
        shopsId = std::to_string(shop.lastInsertId());
        shop.execute("COMMIT");
        if (awaitWaiting(kHeldUpdate)) ++waits;
        MariaDbSession other = target_->connect();
        other.execute("SET SESSION innodb_lock_wait_timeout = 3");
        const Clock::time_point start = Clock::now();
        try {
            other.execute("UPDATE urunler SET web_aciklama = 'Stokta' WHERE id = " + untouchedId);
        } catch (const MariaDbError& e) {
            untouchedError = e.what();
        }
        untouched = Clock::now() - start;
        holder.execute("DO RELEASE_LOCK('korvalo_test')");
    });

    EXPECT_EQ(waits, 2);
    EXPECT_EQ(untouchedError, "");
    EXPECT_LT(untouched, std::chrono::milliseconds(500));
    expectCounts(s, 1, 0, 2, 4);
    EXPECT_EQ(rows("SELECT id, urun_adi, web_aciklama FROM urunler WHERE barkod = '86900107'"),
              (Rows{{shopsId, "Ürün 7", "Web kaydı"}}));
    EXPECT_EQ(rows("SELECT urun_adi FROM urunler WHERE barkod = '86900103'"), (Rows{{"Ürün 3 yeni"}}));
    EXPECT_NE(idOf("86900103"), deletedId);
    EXPECT_EQ(rows("SELECT web_aciklama FROM urunler WHERE id = " + untouchedId), (Rows{{"Stokta"}}));
}

// Under a unique code, the application adds a code between the apply's look for it and its insert:
// the key refuses the insert, and the merge updates the application's row instead. The apply is
// held first by a row the application holds, while it adds a code that the apply's look then
// finds, and then inside its update of that row.
TEST_F(MergeApply, ACodeTheShopAddsJustBeforeTheInsertIsUpdatedNotAddedTwice) {
    std::vector<Product> source = products(3);
    setProducts(source);
    run();
    exec("ALTER TABLE urunler ADD UNIQUE KEY barkod_u (barkod)");
    MariaDbSession holder = holdUpdatesOf("86900108");
    source[1].name = "Ürün 2 yeni";
    source.push_back({"86900107", "Ürün 7"});
    source.push_back({"86900108", "Ürün 8"});
    setProducts(source);

    MariaDbSession shop = target_->connect();
    shop.execute("START TRANSACTION");
    shop.execute("SELECT id FROM urunler WHERE barkod = '86900102' FOR UPDATE");
    int waits = 0;
    std::string ids[2];
    const RunSummary s = mergeWhile([&] {
        if (awaitWaiting(kLockingRead)) ++waits;
        shop.execute("INSERT INTO urunler (firma_id, barkod, stok_kodu, urun_adi, birim) "
                     "VALUES (1, '86900108', 'W', 'Web 8', 'ADET')");
        ids[1] = std::to_string(shop.lastInsertId());
        shop.execute("COMMIT");
        if (awaitWaiting(kHeldUpdate)) ++waits;
        MariaDbSession other = target_->connect();
        other.execute("INSERT INTO urunler (firma_id, barkod, stok_kodu, urun_adi, birim) "
                      "VALUES (1, '86900107', 'W', 'Web 7', 'ADET')");
        ids[0] = std::to_string(other.lastInsertId());
        holder.execute("DO RELEASE_LOCK('korvalo_test')");
    });

    EXPECT_EQ(waits, 2);
    EXPECT_EQ(s.refused, 0u);
    expectCounts(s, 0, 0, 3, 2);
    EXPECT_EQ(rows("SELECT id, urun_adi FROM urunler WHERE barkod IN ('86900107', '86900108') ORDER BY barkod"),
              (Rows{{ids[0], "Ürün 7"}, {ids[1], "Ürün 8"}}));
}

}  // namespace
}  // namespace korvalo::test
