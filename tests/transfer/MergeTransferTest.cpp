// Merge: only the differences reach the table, in place, in one transaction; ids, the shop's own
// columns and triggers stay; whatever stops a merge leaves the table as it was.
#include "TransferFixture.h"

#include "db/TUniTable.h"
#include "transfer/TransferCommands.h"
#include "transfer/TransferRun.h"

#include <QApplication>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <thread>

namespace korvalo::test {
namespace {

struct Product {
    std::string code, name, price;
    std::string unit = "ADET";  // KG and ADET get a unit code, PAKET none
};

class MergeTransfer : public ShopTest {
protected:
    // The 2008 edition's product cards, replaced whole between runs.
    void setProducts(const std::vector<Product>& products) {
        std::vector<SourceValues> rows;
        for (const Product& p : products) {
            rows.push_back({{"Kodu", p.code}, {"Adi", p.name}, {"Birim", p.unit}, {"Fiyat1", p.price},
                            {"AFiyat", p.price}, {"StokTipi", "N"}});
        }
        setStokKartRows(rows);
    }

    RunSummary merge(const std::function<void(RunOptions&)>& adjust = {}, PaneView* panes = nullptr) {
        auto form = connectedWindow("dorvika2008");
        PaneView own;
        RunOptions options;
        options.mode = WriteMode::Merge;
        options.settingsPath = "/etc/korvalo/korvalo.ini";
        if (adjust) adjust(options);
        return RunTransfer({CommandNamed("products-2008"), *form->SKart, *form->urunler, *form->UniQuery1},
                           panes ? *panes : own, options);
    }

    std::string checksum() { return *rows("CHECKSUM TABLE urunler EXTENDED")[0][1]; }
    std::map<std::string, std::string> idsByCode() {
        std::map<std::string, std::string> ids;
        for (const Row& r : rows("SELECT barkod, id FROM urunler")) ids[*r[0]] = *r[1];
        return ids;
    }
    // Rows the shop's trigger saw written, by kind: I, U, D.
    std::map<std::string, int> written() {
        std::map<std::string, int> n;
        for (const Row& r : rows("SELECT islem, COUNT(*) FROM yazilan GROUP BY islem")) n[*r[0]] = std::stoi(*r[1]);
        exec("DELETE FROM yazilan");
        return n;
    }
    static std::vector<Product> products(int count) {
        std::vector<Product> list;
        for (int i = 1; i <= count; ++i) {
            static const char* const units[] = {"ADET", "PAKET", "KG"};
            list.push_back({"86900" + std::to_string(100 + i), "Ürün " + std::to_string(i), std::to_string(i) + ".5",
                            units[i % 3]});
        }
        return list;
    }
};

void expectCounts(const RunSummary& s, std::size_t added, std::size_t removed, std::size_t changed, std::size_t unchanged) {
    EXPECT_EQ(s.merge.added, added);
    EXPECT_EQ(s.merge.removed, removed);
    EXPECT_EQ(s.merge.changed, changed);
    EXPECT_EQ(s.merge.unchanged, unchanged);
    EXPECT_EQ(s.written, added + changed);
    EXPECT_EQ(s.mode, "merge");
}

// The shop's application keeps data of its own in the table; a merge where nothing changed writes
// nothing at all, and one where a code went, a name and a price changed and a code came writes
// exactly those rows; ids of kept rows stay.
TEST_F(MergeTransfer, WritesOnlyTheDifferencesAndKeepsTheShopsData) {
    std::vector<Product> source = products(6);
    // Prices the server rounds when it stores them: an exact comparison would find them changed.
    source[0].price = "1.005";
    source[1].price = "0.125";
    source[2].price = "2.675";
    setProducts(source);
    exec("ALTER TABLE urunler MODIFY satis_fiyati_1 DECIMAL(10,2), MODIFY alis_fiyati DECIMAL(10,2), "
         "ADD COLUMN web_aciklama VARCHAR(100) NULL, "
         "ADD COLUMN degisti TIMESTAMP NULL DEFAULT NULL ON UPDATE CURRENT_TIMESTAMP");
    exec("CREATE TABLE yazilan (islem CHAR(1))");
    for (const char* event : {"INSERT", "UPDATE", "DELETE"}) {
        exec("CREATE TRIGGER yazilan_" + std::string(event) + " AFTER " + event +
             " ON urunler FOR EACH ROW INSERT INTO yazilan VALUES ('" + std::string(1, event[0]) + "')");
    }

    expectCounts(merge(), 6, 0, 0, 0);
    EXPECT_EQ(written(), (std::map<std::string, int>{{"I", 6}}));
    // The web application's own columns, and the time it last changed a row.
    exec("UPDATE urunler SET web_aciklama = 'Kampanya', degisti = '2020-01-01 00:00:00' WHERE barkod IN "
         "('86900102', '86900103', '86900104')");
    written();
    const auto ids = idsByCode();
    const std::string before = checksum();

    expectCounts(merge(), 0, 0, 0, 6);
    EXPECT_TRUE(written().empty());
    EXPECT_EQ(checksum(), before);

    source.erase(source.begin());                  // 86900101 gone
    source[0].name = "Ürün 2 yeni";                // 86900102 renamed
    source[1].price = "3.99";                      // 86900103 priced anew
    source[3].unit = "PAKET";                      // 86900105 loses its unit code, as atomic would write it
    source.push_back({"86900107", "Ürün 7", "7"});  // a new code
    setProducts(source);
    expectCounts(merge(), 1, 1, 3, 2);
    EXPECT_EQ(written(), (std::map<std::string, int>{{"D", 1}, {"I", 1}, {"U", 3}}));
    EXPECT_EQ(rows("SELECT birim, birim_kodu FROM urunler WHERE barkod = '86900105'"), (Rows{{"PAKET", std::nullopt}}));

    const auto after = idsByCode();
    EXPECT_EQ(after.count("86900101"), 0u);
    for (const char* kept : {"86900102", "86900103", "86900104", "86900105", "86900106"}) {
        EXPECT_EQ(after.at(kept), ids.at(kept)) << kept;
    }
    EXPECT_GT(std::stoi(after.at("86900107")), 6);  // a new id from the table
    // Changed rows keep the shop's column and get their ON UPDATE time; an unchanged row keeps both.
    const Rows shop = rows("SELECT barkod, urun_adi, satis_fiyati_1, web_aciklama, degisti <> '2020-01-01' FROM "
                           "urunler WHERE barkod IN ('86900102', '86900103', '86900104') ORDER BY barkod");
    EXPECT_EQ(shop, (Rows{{"86900102", "Ürün 2 yeni", "0.13", "Kampanya", "1"},
                          {"86900103", "Ürün 3", "3.99", "Kampanya", "1"},
                          {"86900104", "Ürün 4", "4.50", "Kampanya", "0"}}));
}

// The accounts the shop's application has enriched keep their e-mail, credit limit and e-invoice
// status, and their ids, through a merge that renames one of them.
TEST_F(MergeTransfer, AccountsKeepWhatTheApplicationRecorded) {
    auto& db = fixture_.addDatabase("dorvika2008");
    AddSourceTable(db, bindings::kKart);
    for (int i = 1; i <= 4; ++i) {
        AddSourceRow(*db.findTable("Kart"), {{"Kodu", "C" + std::to_string(i)}, {"Adi", "Cari " + std::to_string(i)},
                                             {"Borc", "10.5"}, {"Alacak", "0.25"}});
    }
    startSource();
    auto run = [&] {
        auto form = connectedWindow("dorvika2008");
        RunOptions options;
        options.mode = WriteMode::Merge;
        PaneView view;
        return RunTransfer({CommandNamed("accounts"), *form->Kart, *form->cari_kart, *form->UniQuery1}, view, options);
    };
    expectCounts(run(), 4, 0, 0, 0);
    exec("UPDATE cari_kart SET email = 'muhasebe@example.com', kredi_limit = 5000, efatura_mukellef = 1 "
         "WHERE cari_kod IN ('C1', 'C2', 'C3')");
    const Rows before = rows("SELECT cari_id, cari_kod, email, kredi_limit, efatura_mukellef FROM cari_kart ORDER BY cari_id");
    server_->updateFixture([](tds::Fixture& fixture) {
        tds::Table& kart = *fixture.findDatabase("dorvika2008")->findTable("Kart");
        kart.clearRows();
        for (int i = 1; i <= 4; ++i) {
            AddSourceRow(kart, {{"Kodu", "C" + std::to_string(i)}, {"Adi", i == 2 ? "Yeni Ad" : "Cari " + std::to_string(i)},
                                {"Borc", "10.5"}, {"Alacak", "0.25"}});
        }
    });
    expectCounts(run(), 0, 0, 1, 3);
    EXPECT_EQ(rows("SELECT cari_id, cari_kod, email, kredi_limit, efatura_mukellef FROM cari_kart ORDER BY cari_id"),
              before);
    EXPECT_EQ(rows("SELECT cari_adi FROM cari_kart WHERE cari_kod = 'C2'")[0][0], "Yeni Ad");
}

// Into an empty table a merge writes the rows an atomic run writes (ids aside: a merge leaves them
// to the server).
TEST_F(MergeTransfer, IntoAnEmptyTableGivesAtomicsRows) {
    sample::SampleOptions options{.seed = 5, .products = 2500, .accounts = 10};
    fixture_ = sample::SampleFixture(options, sample::RowStorage::Stored);
    startSource();
    const std::string columns =
        "firma_id, barkod, stok_kodu, urun_adi, alis_fiyati, birim_alis_fiyati, birim_satis_fiyati, alis_kdv_orani, "
        "alis_para_birimi, satis_kdv_orani, satis_para_birimi, satis_fiyati_1, satis_para_birimi_1, satis_fiyati_2, "
        "satis_para_birimi_2, satis_fiyati_3, satis_para_birimi_3, satis_fiyati_4, satis_para_birimi_4, "
        "satis_fiyati_5, satis_para_birimi_5, birim, urun_tipi, birim_kodu, tartili_urun";
    const RunSummary byMerge = merge();
    const Rows merged = rows("SELECT " + columns + " FROM urunler ORDER BY id");
    exec("TRUNCATE TABLE urunler");
    mode_ = "atomic";
    auto form = connectedWindow("dorvika2008");
    press(form->Button4);
    const Rows atomic = rows("SELECT " + columns + " FROM urunler ORDER BY id");
    ASSERT_GT(atomic.size(), 2000u);
    EXPECT_EQ(merged, atomic);
    EXPECT_EQ(byMerge.merge.added, atomic.size());
}

// What ends a merge before any change, and how each is allowed: the removal limit (and its
// override), a cascading foreign key of another table (and merge_removed = keep).
TEST_F(MergeTransfer, RefusesRemovalsThatWouldHurtAndAllowsThemWhenAsked) {
    setProducts(products(30));
    merge();
    setProducts(products(5));
    exec("CREATE TABLE siparis (id INT PRIMARY KEY, urun_id INT, CONSTRAINT siparis_urun FOREIGN KEY (urun_id) "
         "REFERENCES urunler (id) ON DELETE CASCADE)");
    exec("INSERT INTO siparis VALUES (1, 30)");
    struct Case {
        const char* what;
        std::function<void(RunOptions&)> adjust;
        const char* refusal;  // nullptr: it goes through
        std::size_t rowsAfter;
    };
    const Case cases[] = {
        {"cascading key", {}, "'siparis' tablosunun yabancı anahtarı 'siparis_urun'", 30},
        {"kept, so no key is in the way", [](RunOptions& o) { o.removeGone = false; }, nullptr, 30},
        {"limit", [](RunOptions&) {}, "Birleştirme urunler tablosunun 30 satırından 25 tanesini silecekti (%83); sınır %10.", 30},
        {"limit raised", [](RunOptions& o) { o.maxRemovedPercent = 90; }, nullptr, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string_view(c.what) == "limit") exec("DROP TABLE siparis");
        const std::string before = checksum();
        try {
            const RunSummary s = merge(c.adjust);
            EXPECT_EQ(c.refusal, nullptr) << "the merge went through";
            EXPECT_EQ(s.result, RunResult::Done);
        } catch (const ETransferFailed& e) {
            ASSERT_NE(c.refusal, nullptr) << e.Message();
            EXPECT_NE(e.Message().find(c.refusal), std::string::npos) << e.Message();
            EXPECT_NE(e.Message().find("urunler tablosu olduğu gibi kaldı"), std::string::npos) << e.Message();
            EXPECT_EQ(checksum(), before);
            if (std::string_view(c.what) == "limit") {
                EXPECT_EQ(e.Summary().result, RunResult::RefusedByLimit);
                EXPECT_NE(e.Message().find("/etc/korvalo/korvalo.ini"), std::string::npos);
            }
        }
        EXPECT_EQ(rows("SELECT COUNT(*) FROM urunler")[0][0], std::to_string(c.rowsAfter));
    }
}

// A row the server refuses is logged as in the other modes and the table keeps what it held for that
// code; the rest is applied. Several refusals among the inserts of one batch are each logged, in
// the order of the rows, as a row-by-row apply logs them.
TEST_F(MergeTransfer, RowsAUniqueKeyRefusesAreLoggedAndTheRestApplied) {
    std::vector<Product> source = products(4);
    setProducts(source);
    merge();
    exec("ALTER TABLE urunler ADD UNIQUE KEY ad_u (urun_adi)");
    source[0].name = "Ürün 2";       // an update the key refuses
    source[3].name = "Ürün 4 yeni";  // an update that goes through
    // New codes: the key refuses a name the table holds, and the second of two new rows of one name.
    const char* const added[] = {"Ürün 5", "Ürün 3", "Ürün 6", "Ürün 7", "Ürün 1",
                                 "Ürün 8", "Ürün 9", "Ürün 6", "Ürün 10", "Ürün 11"};
    for (int i = 0; i < 10; ++i) source.push_back({"869002" + std::to_string(10 + i), added[i], "5"});
    setProducts(source);
    PaneView panes;
    const RunSummary s = merge({}, &panes);
    EXPECT_EQ(s.result, RunResult::DoneRefusals);
    EXPECT_EQ(s.refused, 4u);
    ASSERT_EQ(panes.errors.size(), 4u);
    const char* const refusedNames[] = {"'Ürün 2'", "'Ürün 3'", "'Ürün 1'", "'Ürün 6'"};
    for (std::size_t e = 0; e < 4; ++e) {
        EXPECT_NE(panes.errors[e].find("Duplicate entry"), std::string::npos) << panes.errors[e];
        EXPECT_NE(panes.errors[e].find(refusedNames[e]), std::string::npos) << panes.errors[e];
    }
    expectCounts(s, 7, 0, 1, 2);
    EXPECT_EQ(rows("SELECT barkod, urun_adi FROM urunler ORDER BY barkod"),
              (Rows{{"86900101", "Ürün 1"}, {"86900102", "Ürün 2"}, {"86900103", "Ürün 3"},
                    {"86900104", "Ürün 4 yeni"}, {"86900210", "Ürün 5"}, {"86900212", "Ürün 6"},
                    {"86900213", "Ürün 7"}, {"86900215", "Ürün 8"}, {"86900216", "Ürün 9"},
                    {"86900218", "Ürün 10"}, {"86900219", "Ürün 11"}}));
}

// The link killed in the middle of the apply: everything rolls back and the failure says the table
// was left as it was.
TEST_F(MergeTransfer, ALinkKilledDuringTheApplyLeavesTheTableAsItWas) {
    std::vector<Product> source = products(40);
    setProducts(source);
    merge();
    for (Product& p : source) p.price = "9";
    source.erase(source.begin());
    source.push_back({"86900199", "Yeni", "1"});
    setProducts(source);
    const std::string before = checksum();
    // Another session holds the last row, so the apply waits there, in its locking read of the rows
    // it changes.
    MariaDbSession locker = target_->connect();
    locker.execute("START TRANSACTION");
    locker.execute("SELECT id FROM urunler WHERE barkod = '86900140' FOR UPDATE");
    std::atomic<bool> killed{false};
    std::thread killer([&] {
        for (int i = 0; i < 200 && !killed; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // The merge's statement that has waited for the held row for a second.
            for (const Row& r : target_->server().query(
                     "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" + target_->name() +
                     "' AND COMMAND = 'Execute' AND TIME >= 1")) {
                target_->server().execute("KILL " + *r[0]);
                killed = true;
            }
        }
    });
    const auto start = std::chrono::steady_clock::now();
    try {
        merge();
        ADD_FAILURE() << "the merge went through";
    } catch (const ETransferFailed& e) {
        EXPECT_NE(e.Message().find("urunler tablosu olduğu gibi kaldı"), std::string::npos) << e.Message();
        EXPECT_EQ(e.Summary().tableChanged, TableChange::Unchanged);
    }
    killer.join();
    locker.execute("ROLLBACK");
    EXPECT_TRUE(killed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(checksum(), before);
}

// A merge writes nothing until it has taken every row, while the server ends a session it has
// heard nothing of for the stall bound: a run whose rows take longer than that (a large catalogue,
// a slow machine; here a window that takes 30 ms a turn) keeps its link and its table lock alive.
TEST_F(MergeTransfer, RowsTakenForLongerThanTheStallBoundKeepTheLink) {
    std::vector<Product> source = products(40);
    setProducts(source);
    merge();
    for (Product& p : source) p.price = "7";
    setProducts(source);
    stallSeconds_ = 1;
    struct SlowWindow : PaneView {
        void ProcessMessages() override { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }
    } slow;
    const auto start = std::chrono::steady_clock::now();
    const RunSummary s = merge({}, &slow);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("[ measured ] the merge took its rows for %.1f s with a stall bound of 1 s\n", seconds);
    EXPECT_GT(seconds, 2.0);
    EXPECT_EQ(s.merge.changed, 40u);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM urunler WHERE satis_fiyati_1 = 7"), (Rows{{"40"}}));
}

// In the window: the removal limit in a box, and closing the window during a merge asks and says
// that the table stays as it was.
TEST_F(MergeTransfer, TheWindowShowsTheLimitAndAsksBeforeClosing) {
    setProducts(products(3000));
    mode_ = "merge";
    {
        auto form = connectedWindow("dorvika2008");
        press(form->Button4);
    }
    setProducts(products(20));
    const std::string before = checksum();
    {
        auto form = connectedWindow("dorvika2008");
        const std::vector<CaughtBox> boxes = press(form->Button4);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_TRUE(boxes[0].text.startsWith(
            QStringLiteral("Birleştirme urunler tablosunun 3.000 satırından 2.980 tanesini silecekti (%99); sınır %10.")))
            << boxes[0].text.toStdString();
        EXPECT_EQ(checksum(), before);
    }
    setProducts(products(3000));
    auto form = connectedWindow("dorvika2008");
    form->show();
    ModalBoxCatcher yes(QStringLiteral("Evet"));
    QTimer::singleShot(0, form.get(), [&] { form->close(); });
    QTest::mouseClick(form->Button4, Qt::LeftButton);
    ASSERT_EQ(yes.boxes().size(), 1u);
    EXPECT_TRUE(yes.boxes()[0].text.contains(QStringLiteral("birleştirme durur ve urunler tablosu olduğu gibi kalır")))
        << yes.boxes()[0].text.toStdString();
    QApplication::processEvents();
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(checksum(), before);
}

}  // namespace
}  // namespace korvalo::test
