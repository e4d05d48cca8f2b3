// A merge's apply on a live table: a row gets what an atomic run writes, renames that chain under
// a unique name go through, and what the shop's application writes meanwhile is seen, codes met
// as the comparison meets them; the apply locks only the rows it changes, goes past a row the
// table refuses and runs again after a deadlock.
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

// Lets the shop's application write between the comparison and the apply: the moment a merge
// asks whether to go on.
class ShopBeforeApply : public PaneView {
public:
    explicit ShopBeforeApply(std::function<void()> shop) : shop_(std::move(shop)) {}
    bool ConfirmPlan(const MergePlan&) override {
        shop_();
        return true;
    }

private:
    std::function<void()> shop_;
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

// The shop spells a code anew (ZZ-9 → zz-9) and adds a code that the till adds in another
// spelling (new-7 where the till has NEW-7), after the comparison: the apply meets both codes as
// the comparison does, by the code column's collation, and gives the shop's rows the till's
// values, with a unique key on the code and without one. No second row, no refusal.
TEST_F(MergeApply, CodesTheShopSpellsAnewMeanwhileMeetByTheCollation) {
    for (const bool unique : {false, true}) {
        SCOPED_TRACE(unique ? "unique code" : "no key on the code");
        exec("TRUNCATE TABLE urunler");
        exec("ALTER TABLE urunler DROP INDEX IF EXISTS barkod_u");
        if (unique) exec("ALTER TABLE urunler ADD UNIQUE KEY barkod_u (barkod)");
        std::vector<Product> source = products(2);
        source.push_back({"ZZ-9", "Eski ad"});
        setProducts(source);
        run();
        const std::string respelledId = idOf("ZZ-9");
        source.back().name = "Yeni ad";
        source.push_back({"NEW-7", "Yeni 7"});
        setProducts(source);

        std::string shopsId;
        ShopBeforeApply shop([&] {
            MariaDbSession application = target_->connect();
            application.execute("UPDATE urunler SET barkod = 'zz-9' WHERE id = " + respelledId);
            application.execute("INSERT INTO urunler (firma_id, barkod, stok_kodu, urun_adi, birim) "
                                "VALUES (1, 'new-7', 'W', 'Web', 'ADET')");
            shopsId = std::to_string(application.lastInsertId());
        });
        const RunSummary s = run(WriteMode::Merge, &shop);
        EXPECT_EQ(s.result, RunResult::Done) << s.message;
        EXPECT_EQ(s.refused, 0u);
        expectCounts(s, 0, 0, 2, 2);
        EXPECT_EQ(rows("SELECT id, barkod, urun_adi FROM urunler WHERE barkod IN ('ZZ-9', 'NEW-7') ORDER BY barkod"),
                  (Rows{{shopsId, "NEW-7", "Yeni 7"}, {respelledId, "ZZ-9", "Yeni ad"}}));
    }
}

// Another session holds a row that the apply locks, and then asks for a row that the apply holds
// already: InnoDB ends the deadlock by rolling the lighter transaction, the apply's, back. The
// merge runs it again once the other session is through, and writes all of it, in good time.
TEST_F(MergeApply, AnApplyEndedByADeadlockRunsAgain) {
    std::vector<Product> source = products(6);
    setProducts(source);
    run();
    std::string values;
    for (int i = 1; i <= 300; ++i) values += (i > 1 ? ", (" : "(") + std::to_string(i) + ", 0)";
    exec("CREATE TABLE stok_hareket (id INT PRIMARY KEY, adet INT) ENGINE=InnoDB");
    exec("INSERT INTO stok_hareket VALUES " + values);
    source[1].name = "Ürün 2 yeni";
    source[4].name = "Ürün 5 yeni";
    setProducts(source);
    const std::string heldFirst = idOf("86900102"), heldSecond = idOf("86900105");

    // Many rows changed make the other session the heavier one, which InnoDB keeps.
    MariaDbSession other = target_->connect();
    other.execute("START TRANSACTION");
    other.execute("UPDATE stok_hareket SET adet = adet + 1");
    other.execute("SELECT id FROM urunler WHERE id = " + heldSecond + " FOR UPDATE");
    int waits = 0;
    std::string otherError;
    const Clock::time_point start = Clock::now();
    const RunSummary s = mergeWhile([&] {
        if (awaitWaiting(kLockingRead)) ++waits;
        try {
            other.execute("SELECT id FROM urunler WHERE id = " + heldFirst + " FOR UPDATE");
        } catch (const MariaDbError& e) {
            otherError = e.what();
        }
        other.execute("COMMIT");
    });

    EXPECT_EQ(waits, 1);
    EXPECT_EQ(otherError, "");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(s.result, RunResult::Done) << s.message;
    expectCounts(s, 0, 0, 2, 4);
    EXPECT_EQ(rows("SELECT urun_adi FROM urunler WHERE id IN (" + heldFirst + ", " + heldSecond + ") ORDER BY id"),
              (Rows{{"Ürün 2 yeni"}, {"Ürün 5 yeni"}}));
}

// Products and accounts alike, both kinds of merge through one table of commands.
class MergeRefusals : public MergeApply {
protected:
    struct Kind {
        bool products;
        const char *table, *key, *code, *name;
        std::string codeOf(int i) const { return products ? "86900" + std::to_string(100 + i) : "C" + std::to_string(i); }
    };
    static constexpr Kind kKinds[] = {{true, "urunler", "id", "barkod", "urun_adi"},
                                      {false, "cari_kart", "cari_id", "cari_kod", "cari_adi"}};

    // The source's rows of this kind, by code and name, replaced whole.
    void setSource(const Kind& kind, const std::vector<std::pair<std::string, std::string>>& list) {
        if (kind.products) {
            std::vector<Product> rows;
            for (const auto& [code, name] : list) rows.push_back({code, name});
            return setProducts(rows);
        }
        auto fill = [&](tds::Fixture& fixture) {
            tds::Database* db = fixture.findDatabase("dorvika2008");
            if (!db) db = &fixture.addDatabase("dorvika2008");
            if (!db->findTable("Kart")) AddSourceTable(*db, bindings::kKart);
            tds::Table& kart = *db->findTable("Kart");
            kart.clearRows();
            for (const auto& [code, name] : list) {
                AddSourceRow(kart, {{"Kodu", code}, {"Adi", name}, {"Borc", "10"}, {"Alacak", "4"}});
            }
        };
        if (server_) {
            server_->updateFixture(fill);
        } else {
            fill(fixture_);
            startSource();
        }
    }

    RunSummary mergeOf(const Kind& kind, PaneView& view) {
        auto form = connectedWindow("dorvika2008");
        RunOptions options;
        options.mode = WriteMode::Merge;
        return RunTransfer({CommandNamed(kind.products ? "products-2008" : "accounts"),
                            kind.products ? *form->SKart : *form->Kart, kind.products ? *form->urunler : *form->cari_kart,
                            *form->UniQuery1},
                           view, options);
    }

    // The statement with the kind's table, key, code and name columns in place of {t}, {k}, {c}, {n},
    // and the fourth row's code in place of {4}.
    static std::string forKind(std::string sql, const Kind& kind) {
        const std::pair<std::string, std::string> names[] = {
            {"{t}", kind.table}, {"{k}", kind.key}, {"{c}", kind.code}, {"{n}", kind.name}, {"{4}", kind.codeOf(4)}};
        for (const auto& [from, to] : names) {
            for (std::size_t at; (at = sql.find(from)) != std::string::npos;) sql.replace(at, from.size(), to);
        }
        return sql;
    }
};

// A row the table refuses on its own account is logged with its code and name, and the rest of
// the merge is written: a trigger's SIGNAL, a check, a unique key, a foreign key on a row added
// and one on a row removed. For products and accounts alike; an accounts merge used to end at the
// first of them.
TEST_F(MergeRefusals, ARefusedRowIsNamedAndTheRestIsWritten) {
    struct Case {
        const char* what;
        std::vector<const char*> setup;
        int refused;            // the row refused: 6 is added, 4 removed
        const char* sixthName;  // the added row's name
        const char* error;      // in the server's text
    };
    const Case cases[] = {
        {"trigger",
         {"CREATE TRIGGER reddet BEFORE INSERT ON {t} FOR EACH ROW IF NEW.{n} = 'Reddet' THEN "
          "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'Bu ad reddedildi'; END IF"},
         6, "Reddet", "Bu ad reddedildi"},
        {"check", {"ALTER TABLE {t} ADD CONSTRAINT ad_kontrol CHECK ({n} <> 'Reddet')"}, 6, "Reddet", "ad_kontrol"},
        {"unique key", {"ALTER TABLE {t} ADD UNIQUE KEY ad_tek ({n})"}, 6, "Ad 1", "Duplicate entry 'Ad 1'"},
        {"foreign key of the row",
         {"CREATE TABLE adlar (PRIMARY KEY (ad)) SELECT {n} AS ad FROM {t}",
          "INSERT INTO adlar VALUES ('Ad 3 yeni'), ('Ad 5')",
          "ALTER TABLE {t} ADD CONSTRAINT ad_fk FOREIGN KEY ({n}) REFERENCES adlar (ad)"},
         6, "Reddet", "foreign key constraint fails"},
        {"foreign key onto the row",
         {"CREATE TABLE siparis (PRIMARY KEY (ref)) SELECT {k} AS ref FROM {t} WHERE {c} = '{4}'",
          "ALTER TABLE siparis ADD CONSTRAINT siparis_fk FOREIGN KEY (ref) REFERENCES {t} ({k})"},
         4, "Ad 6", "foreign key constraint fails"},
    };
    for (const Kind& kind : kKinds) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind.table) + ", " + c.what);
            exec("SET FOREIGN_KEY_CHECKS = 0; DROP TABLE IF EXISTS siparis, adlar, urunler, cari_kart");
            target_->loadReferenceTargets();
            setSource(kind, {{kind.codeOf(1), "Ad 1"}, {kind.codeOf(2), "Ad 2"}, {kind.codeOf(3), "Ad 3"},
                             {kind.codeOf(4), "Ad 4"}});
            PaneView filled;
            mergeOf(kind, filled);
            MariaDbSession session = target_->connect();
            for (const char* statement : c.setup) session.execute(forKind(statement, kind));
            setSource(kind, {{kind.codeOf(1), "Ad 1"}, {kind.codeOf(2), "Ad 2"}, {kind.codeOf(3), "Ad 3 yeni"},
                             {kind.codeOf(5), "Ad 5"}, {kind.codeOf(6), c.sixthName}});

            PaneView view;
            const RunSummary s = mergeOf(kind, view);
            EXPECT_EQ(s.result, RunResult::DoneRefusals) << s.message;
            EXPECT_EQ(s.refused, 1u);
            ASSERT_EQ(view.errors.size(), 1u);
            const std::string named = " — kod: " + kind.codeOf(c.refused) + ", ad: " +
                                      (c.refused == 6 ? c.sixthName : "Ad " + std::to_string(c.refused));
            EXPECT_NE(view.errors[0].find(c.error), std::string::npos) << view.errors[0];
            EXPECT_NE(view.errors[0].find(named), std::string::npos) << view.errors[0];
            Rows expected = {{kind.codeOf(1), "Ad 1"}, {kind.codeOf(2), "Ad 2"}, {kind.codeOf(3), "Ad 3 yeni"}};
            if (c.refused == 4) expected.push_back({kind.codeOf(4), "Ad 4"});
            expected.push_back({kind.codeOf(5), "Ad 5"});
            if (c.refused != 6) expected.push_back({kind.codeOf(6), c.sixthName});
            EXPECT_EQ(rows(forKind("SELECT {c}, {n} FROM {t} ORDER BY {c}", kind)), expected);
        }
    }
}

// Two codes of the till that the code column's collation makes one (dup-k and DUP-K), under a
// unique code: the first is written, the second is named as an ambiguous code and not added, and
// the rest of the merge is written. An accounts merge used to end at "Duplicate entry".
TEST_F(MergeRefusals, TwoSpellingsOfOneCodeUnderAUniqueCodeNameTheSecond) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.table);
        exec("DROP TABLE IF EXISTS urunler, cari_kart");
        target_->loadReferenceTargets();
        exec(forKind("ALTER TABLE {t} ADD UNIQUE KEY kod_tek ({c})", kind));
        setSource(kind, {{kind.codeOf(1), "Ad 1"}});
        PaneView filled;
        mergeOf(kind, filled);
        setSource(kind, {{kind.codeOf(1), "Ad 1 yeni"}, {"dup-k", "Küçük"}, {"DUP-K", "Büyük"}, {kind.codeOf(2), "Ad 2"}});

        PaneView view;
        const RunSummary s = mergeOf(kind, view);
        EXPECT_EQ(s.result, RunResult::Done) << s.message;
        EXPECT_EQ(s.refused, 0u);
        EXPECT_TRUE(view.errors.empty()) << view.errors[0];
        ASSERT_EQ(s.ambiguous.size(), 1u);
        EXPECT_EQ(s.ambiguous[0].source, (std::vector<std::string>{"dup-k", "DUP-K"}));
        EXPECT_EQ(s.ambiguous[0].table, std::vector<std::string>{"dup-k"});
        ASSERT_EQ(view.notices.size(), 1u);
        EXPECT_EQ(view.notices[0], "Belirsiz kod: kaynakta dup-k, DUP-K. Sunucu bunları aynı kod sayıyor ve tablo bir "
                                   "kodu bir kez alıyor; dup-k yazıldı, DUP-K eklenmedi.");
        EXPECT_EQ(s.merge.added, 2u);
        EXPECT_EQ(s.merge.changed, 1u);
        EXPECT_EQ(rows(forKind("SELECT {c}, {n} FROM {t} ORDER BY {k}", kind)),
                  (Rows{{kind.codeOf(1), "Ad 1 yeni"}, {"dup-k", "Küçük"}, {kind.codeOf(2), "Ad 2"}}));
    }
}

}  // namespace
}  // namespace korvalo::test
