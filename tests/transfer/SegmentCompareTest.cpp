// A merge that compares by segments gives the answers and the writes of a comparison of the whole
// table, on the same data, whatever changed on either side since the last run; and one that finds
// nothing to do reads no row of the table in full.
#include "TransferFixture.h"

#include "base/Platform.h"
#include "db/TUniTable.h"
#include "transfer/TransferCommands.h"
#include "transfer/TransferRun.h"
#include "transfer/merge/SegmentedComparison.h"

#include <chrono>
#include <filesystem>
#include <thread>

namespace korvalo::test {
namespace {

struct Product {
    std::string code, name, price;
    std::string unit = "ADET";  // KG and ADET get a unit code, PAKET none
};

// What a run left behind that a second run must leave alike: its answers, and what the server
// was asked to write, as the shop's triggers and the server's statement log saw it.
struct Outcome {
    RunSummary summary;
    Rows triggered;   // kind, code and the new row's values, in the order they came
    Rows statements;  // the statements that wrote, as the server logged them
    Rows table;
};

class SegmentCompare : public ShopTest {
protected:
    void SetUp() override {
        ShopTest::SetUp();
        history_ = platform::JoinPath(folder_.path(), "runs.jsonl");
        exec("CREATE TABLE yazilan (n INT AUTO_INCREMENT PRIMARY KEY, islem CHAR(1), barkod VARCHAR(50), "
             "degerler TEXT)");
        exec("CREATE TABLE urunler_bos LIKE urunler");
        createTriggers();
    }

    // Every row the server writes, as the shop's own triggers would see it.
    void createTriggers() {
        const std::string values =
            "CONCAT_WS('|', NEW.id, HEX(NEW.barkod), NEW.urun_adi, NEW.alis_fiyati, NEW.satis_fiyati_1, "
            "IFNULL(NEW.birim_kodu, 'NULL'), NEW.birim, IFNULL(NEW.urun_tipi, 'NULL'))";
        exec("CREATE TRIGGER yazilan_i AFTER INSERT ON urunler FOR EACH ROW INSERT INTO yazilan (islem, barkod, "
             "degerler) VALUES ('I', NEW.barkod, " + values + ")");
        exec("CREATE TRIGGER yazilan_u AFTER UPDATE ON urunler FOR EACH ROW INSERT INTO yazilan (islem, barkod, "
             "degerler) VALUES ('U', NEW.barkod, " + values + ")");
        exec("CREATE TRIGGER yazilan_d AFTER DELETE ON urunler FOR EACH ROW INSERT INTO yazilan (islem, barkod, "
             "degerler) VALUES ('D', OLD.barkod, OLD.id)");
    }

    void setProducts(const std::vector<Product>& products) {
        std::vector<SourceValues> rows;
        for (const Product& p : products) {
            rows.push_back({{"Kodu", p.code}, {"Adi", p.name}, {"Birim", p.unit}, {"Fiyat1", p.price},
                            {"AFiyat", p.price}, {"StokTipi", "N"}});
        }
        setStokKartRows(rows);
    }

    static std::vector<Product> products(int count) {
        std::vector<Product> list;
        for (int i = 1; i <= count; ++i) {
            static const char* const units[] = {"ADET", "PAKET", "KG"};
            list.push_back({"KOD-" + std::to_string(100 + i), "Ürün " + std::to_string(i), std::to_string(i) + ".25",
                            units[i % 3]});
        }
        return list;
    }

    RunSummary run(bool dryRun, long long fullEvery = 24 * 3600) {
        auto form = connectedWindow("dorvika2008");
        PaneView view;
        RunOptions options;
        options.mode = WriteMode::Merge;
        options.dryRun = dryRun;
        options.historyPath = history_;
        options.fullCompareEverySeconds = fullEvery;
        options.settingsPath = "/etc/korvalo/korvalo.ini";
        try {
            return RunTransfer({CommandNamed("products-2008"), *form->SKart, *form->urunler, *form->UniQuery1}, view,
                               options);
        } catch (const ETransferFailed& e) {
            return e.Summary();
        }
    }
    RunSummary merge(long long fullEvery = 24 * 3600) { return run(false, fullEvery); }
    RunSummary dryRun(long long fullEvery = 24 * 3600) { return run(true, fullEvery); }

    // A merge, with what it wrote.
    Outcome mergeWatched(long long fullEvery) {
        exec("DELETE FROM yazilan");
        exec("SET GLOBAL log_output = 'TABLE'");
        exec("TRUNCATE mysql.general_log");
        exec("SET GLOBAL general_log = 1");
        Outcome o;
        o.summary = merge(fullEvery);
        exec("SET GLOBAL general_log = 0");
        o.triggered = rows("SELECT islem, HEX(barkod), degerler FROM yazilan ORDER BY n");
        o.statements = rows("SELECT argument FROM mysql.general_log WHERE command_type IN ('Query', 'Execute') AND "
                            "(argument LIKE 'INSERT%' OR argument LIKE 'UPDATE%' OR argument LIKE 'DELETE%' OR "
                            "argument LIKE 'REPLACE%') ORDER BY event_time");
        // Every column but the time a row was added, which a second merge cannot give alike.
        o.table = rows("SELECT id, firma_id, HEX(barkod), stok_kodu, urun_adi, alis_fiyati, birim_alis_fiyati, "
                       "birim_satis_fiyati, alis_kdv_orani, alis_para_birimi, satis_kdv_orani, satis_para_birimi, "
                       "satis_fiyati_1, satis_para_birimi_1, satis_fiyati_2, satis_para_birimi_2, satis_fiyati_3, "
                       "satis_para_birimi_3, satis_fiyati_4, satis_para_birimi_4, satis_fiyati_5, "
                       "satis_para_birimi_5, birim, urun_tipi, birim_kodu, tartili_urun FROM urunler ORDER BY id");
        return o;
    }

    // The table as a backup holds it, ids and all, to be put back exactly.
    void backUp() {
        exec("DROP TABLE IF EXISTS yedek");
        exec("CREATE TABLE yedek LIKE urunler");
        exec("INSERT INTO yedek SELECT * FROM urunler");
        // The next id too: a batch insert takes ids in blocks, so it need not follow the last row.
        nextId_ = *rows("SELECT AUTO_INCREMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
                        "TABLE_NAME = 'urunler'")[0][0];
    }
    void restore() {
        exec("DELETE FROM urunler");
        exec("INSERT INTO urunler SELECT * FROM yedek");
        exec("ALTER TABLE urunler AUTO_INCREMENT = " + nextId_);
        exec("DELETE FROM yazilan");
    }

    void forgetState() {
        std::filesystem::remove_all(platform::PathOf(CompareStateFolder(history_)));
    }

    platform::PrivateFolder folder_{"korvalo-segments"};
    std::string history_;
    std::string nextId_;
};

void expectSameAnswers(const RunSummary& segments, const RunSummary& full) {
    EXPECT_EQ(segments.diff.added, full.diff.added);
    EXPECT_EQ(segments.diff.removed, full.diff.removed);
    EXPECT_EQ(segments.diff.changed, full.diff.changed);
    EXPECT_EQ(segments.diff.unchanged, full.diff.unchanged);
    EXPECT_EQ(segments.limitNote, full.limitNote);
    ASSERT_EQ(segments.ambiguous.size(), full.ambiguous.size());
    for (std::size_t i = 0; i < full.ambiguous.size(); ++i) {
        EXPECT_EQ(segments.ambiguous[i].source, full.ambiguous[i].source);
        EXPECT_EQ(segments.ambiguous[i].table, full.ambiguous[i].table);
    }
    EXPECT_EQ(segments.result, full.result);
}

// Once a merge has put the table right and the next has checked what it wrote, a merge that finds
// nothing changed reads no row in full and writes nothing; one after a change reads the segments that changed, and the one after
// that, which the change's own writes made out of step, reads those once more and then none.
TEST_F(SegmentCompare, AMergeThatFindsNothingReadsNothing) {
    setProducts(products(200));
    RunSummary first = merge();
    EXPECT_EQ(first.merge.added, 200u);
    EXPECT_EQ(first.compare.way, "full");
    EXPECT_EQ(first.compare.why, "no comparison state kept for this table");

    // The segments the first merge wrote to are read once more: what it wrote is checked, not trusted.
    const RunSummary again = merge();
    EXPECT_EQ(again.compare.way, "segments") << again.compare.why;
    EXPECT_EQ(again.compare.segmentsRead, again.compare.segments);
    EXPECT_EQ(again.merge.unchanged, 200u);

    exec("DELETE FROM yazilan");
    const RunSummary noop = merge();
    EXPECT_EQ(noop.compare.way, "segments") << noop.compare.why;
    EXPECT_EQ(noop.compare.segmentsRead, 0u);
    EXPECT_EQ(noop.compare.rowsRead, 0u);
    EXPECT_EQ(noop.compare.rowsHashed, 200u);
    EXPECT_EQ(noop.merge.unchanged, 200u);
    EXPECT_EQ(noop.merge.added + noop.merge.changed + noop.merge.removed, 0u);
    EXPECT_TRUE(rows("SELECT * FROM yazilan").empty());
    const std::string json = ToJson(noop, false);
    EXPECT_NE(json.find("\"compare\":\"segments\",\"segments\":" + std::to_string(noop.compare.segments) +
                        ",\"segments_read\":0,\"table_rows_read\":0,\"table_rows_hashed\":200"),
              std::string::npos)
        << json;

    std::vector<Product> source = products(200);
    source[7].price = "99.5";
    setProducts(source);
    const RunSummary one = merge();
    EXPECT_EQ(one.compare.way, "segments");
    EXPECT_EQ(one.merge.changed, 1u);
    EXPECT_EQ(one.compare.segmentsRead, 1u);
    EXPECT_GE(one.compare.rowsRead, 1u);
    EXPECT_LT(one.compare.rowsRead, 40u);

    const RunSummary after = merge();
    EXPECT_EQ(after.compare.segmentsRead, 1u);  // the segment it wrote to, read once more
    EXPECT_EQ(after.merge.changed, 0u);
    EXPECT_EQ(merge().compare.segmentsRead, 0u);
}

// A price changed in the web admin is found by the table's digest and set back on the next run.
TEST_F(SegmentCompare, AShopSideEditIsSetBack) {
    setProducts(products(100));
    merge();
    merge();
    exec("UPDATE urunler SET satis_fiyati_1 = 1.5, urun_adi = 'Web adı' WHERE barkod = 'KOD-150'");
    const RunSummary set = merge();
    EXPECT_EQ(set.compare.way, "segments");
    EXPECT_EQ(set.compare.segmentsRead, 1u);
    EXPECT_EQ(set.merge.changed, 1u);
    EXPECT_EQ(rows("SELECT satis_fiyati_1, urun_adi FROM urunler WHERE barkod = 'KOD-150'"), (Rows{{"50.25", "Ürün 50"}}));
}

// Whatever changed, on the till or in the shop, a comparison by segments answers as a comparison of
// the whole table does on the same data, and a merge by segments writes exactly what a merge of
// the whole table writes: the same rows through the same statements, the same triggers fired.
TEST_F(SegmentCompare, GivesTheAnswersAndTheWritesOfAFullComparison) {
    struct Case {
        const char* what;
        std::function<void(std::vector<Product>&)> till;  // a change of the source
        std::vector<std::string> shop;                     // statements of the shop's own
        const char* full = nullptr;                        // why the whole table is compared, if it is
    };
    const std::vector<Case> cases = {
        {"a price changed at the till", [](auto& p) { p[3].price = "7.75"; }, {}},
        {"a code gone and a code new", [](auto& p) { p.erase(p.begin() + 5); p.push_back({"KOD-900", "Yeni", "1"}); }, {}},
        {"a price changed in the shop", {}, {"UPDATE urunler SET alis_fiyati = 1 WHERE barkod = 'KOD-104'"}},
        // Each row's hash holds its code: rows that trade values change both segments' sums.
        {"two rows swap their names and prices", {},
         {"UPDATE urunler a JOIN urunler b ON a.barkod = 'KOD-110' AND b.barkod = 'KOD-111' SET "
          "a.urun_adi = b.urun_adi, b.urun_adi = a.urun_adi, a.satis_fiyati_1 = b.satis_fiyati_1, "
          "b.satis_fiyati_1 = a.satis_fiyati_1"}},
        // A sum, not XOR: a row held twice does not cancel out.
        {"a row held twice", {},
         {"INSERT INTO urunler (firma_id, barkod, stok_kodu, urun_adi, birim) SELECT firma_id, barkod, stok_kodu, "
          "urun_adi, birim FROM urunler WHERE barkod = 'KOD-120'",
          "INSERT INTO urunler (firma_id, barkod, stok_kodu, urun_adi, birim) SELECT firma_id, barkod, stok_kodu, "
          "urun_adi, birim FROM urunler WHERE barkod = 'KOD-120'"}},
        {"two rows held twice each", {},
         {"INSERT INTO urunler SELECT NULL, firma_id, barkod, stok_kodu, urun_adi, alis_fiyati, birim_alis_fiyati, "
          "birim_satis_fiyati, alis_kdv_orani, alis_para_birimi, satis_kdv_orani, satis_para_birimi, satis_fiyati_1, "
          "satis_para_birimi_1, satis_fiyati_2, satis_para_birimi_2, satis_fiyati_3, satis_para_birimi_3, "
          "satis_fiyati_4, satis_para_birimi_4, satis_fiyati_5, satis_para_birimi_5, birim, urun_tipi, birim_kodu, "
          "tartili_urun, created_at FROM urunler WHERE barkod IN ('KOD-121', 'KOD-122')"}},
        // Doubles as the server sends them, bit for bit: 0.1 + 0.2 is not 0.3, though both print 0.3.
        {"a double one bit off", {},
         {"UPDATE urunler SET satis_fiyati_1 = 0.1e0 + 0.2e0 WHERE barkod = 'KOD-130'",
          "UPDATE urunler SET alis_fiyati = alis_fiyati + 1e-12 WHERE barkod = 'KOD-131'"}},
        {"a double set to what it was", {}, {"UPDATE urunler SET alis_fiyati = alis_fiyati * 1 WHERE barkod = 'KOD-132'"}},
        // KOD-101 is a PAKET: no unit code, so NULL is what the till's row gives.
        {"NULL against ''", {}, {"UPDATE urunler SET birim_kodu = '' WHERE barkod IN ('KOD-102', 'KOD-105')"}},
        {"'' against NULL", {}, {"UPDATE urunler SET urun_tipi = NULL WHERE barkod = 'KOD-106'"}},
        // utf8mb4_general_ci: case and trailing blanks make no other code.
        {"a code re-typed in capitals at the till", [](auto& p) { p[8].code = "kod-109"; }, {}},
        {"a code spelled anew in the shop", {}, {"UPDATE urunler SET barkod = 'kod-112 ' WHERE barkod = 'KOD-112'"}},
        {"a second spelling added in the shop", {},
         {"INSERT INTO urunler (firma_id, barkod, stok_kodu, urun_adi, birim) VALUES (1, 'kod-113', 'X', 'Kopya', "
          "'ADET')"}},
        {"a code spelled anew on both sides", [](auto& p) { p[14].code = "Kod-115"; },
         {"UPDATE urunler SET barkod = 'kod-115' WHERE barkod = 'KOD-115'"}},
        {"most of the table gone at the till", [](auto& p) { p.resize(10); }, {}},
        {"a table altered behind Korvalo's back", {},
         {"ALTER TABLE urunler MODIFY satis_fiyati_1 DECIMAL(10,1)"}, "the table's definition changed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        exec("DROP TABLE IF EXISTS urunler");
        exec("CREATE TABLE urunler LIKE urunler_bos");
        createTriggers();
        forgetState();
        std::vector<Product> source = products(40);
        setProducts(source);
        merge();
        if (c.till) c.till(source);
        setProducts(source);
        for (const std::string& sql : c.shop) exec(sql);

        const RunSummary bySegments = dryRun();
        EXPECT_EQ(bySegments.compare.way, c.full ? "full" : "segments") << bySegments.compare.why;
        if (c.full) {
            EXPECT_EQ(bySegments.compare.why, c.full);
        }
        const RunSummary whole = dryRun(0);
        EXPECT_EQ(whole.compare.way, "full");
        expectSameAnswers(bySegments, whole);

        // The full dry run kept a state of its own, of the table as it now is; a merge by segments
        // starts from it as from any.
        backUp();
        const Outcome segmented = mergeWatched(24 * 3600);
        EXPECT_EQ(segmented.summary.compare.way, "segments");
        restore();
        const Outcome full = mergeWatched(0);
        EXPECT_EQ(full.summary.compare.way, "full");
        EXPECT_EQ(segmented.summary.merge.added, full.summary.merge.added);
        EXPECT_EQ(segmented.summary.merge.changed, full.summary.merge.changed);
        EXPECT_EQ(segmented.summary.merge.removed, full.summary.merge.removed);
        EXPECT_EQ(segmented.summary.merge.unchanged, full.summary.merge.unchanged);
        EXPECT_EQ(segmented.summary.result, full.summary.result);
        EXPECT_EQ(segmented.triggered, full.triggered);
        EXPECT_EQ(segmented.statements, full.statements);
        EXPECT_EQ(segmented.table.size(), full.table.size());
        for (std::size_t r = 0; r < std::min(segmented.table.size(), full.table.size()); ++r) {
            EXPECT_EQ(segmented.table[r], full.table[r]) << "row " << r;
        }
    }
}

// A table put back from a backup behind Korvalo's back holds rows older than the state kept: their
// digests tell, and the next merge sets them right, as a full comparison finds.
TEST_F(SegmentCompare, ATableRestoredFromABackupIsSetRight) {
    std::vector<Product> source = products(60);
    setProducts(source);
    merge();
    backUp();
    for (int i : {3, 17, 42}) source[i].price = "123.5";
    source.push_back({"KOD-999", "Yeni", "9"});
    setProducts(source);
    EXPECT_EQ(merge().merge.changed, 3u);
    EXPECT_GE(merge().compare.segmentsRead, 1u);  // the segments it wrote to, read once more
    EXPECT_EQ(merge().compare.segmentsRead, 0u);

    // The backup is from before those prices and that product.
    exec("DROP TABLE urunler");
    exec("RENAME TABLE yedek TO urunler");
    const RunSummary whole = dryRun(0);
    const RunSummary bySegments = dryRun();
    EXPECT_EQ(bySegments.compare.way, "segments");
    expectSameAnswers(bySegments, whole);
    EXPECT_EQ(bySegments.diff.changed.size(), 3u);
    EXPECT_EQ(bySegments.diff.added, (std::vector<std::string>{"KOD-999"}));
    const RunSummary fixed = merge();
    EXPECT_EQ(fixed.merge.changed, 3u);
    EXPECT_EQ(fixed.merge.added, 1u);
    EXPECT_EQ(dryRun(0).diff.unchanged.size(), 61u);
}

// Without its state, or with one older than full_compare_every, a run compares the whole table, and
// finds what the segments found.
TEST_F(SegmentCompare, AForcedFullComparisonFindsWhatSegmentsFound) {
    std::vector<Product> source = products(80);
    setProducts(source);
    merge();
    source[10].price = "0.5";
    source[11].code = "kod-112";
    setProducts(source);
    exec("UPDATE urunler SET urun_adi = 'Web' WHERE barkod = 'KOD-150'");
    exec("UPDATE urunler SET birim_kodu = '' WHERE barkod = 'KOD-160'");

    const RunSummary bySegments = dryRun();
    ASSERT_EQ(bySegments.compare.way, "segments");
    EXPECT_EQ(bySegments.diff.changed.size(), 4u);

    forgetState();
    const RunSummary noState = dryRun();
    EXPECT_EQ(noState.compare.way, "full");
    EXPECT_EQ(noState.compare.why, "no comparison state kept for this table");
    expectSameAnswers(bySegments, noState);

    EXPECT_EQ(dryRun(6).compare.way, "segments");
    std::this_thread::sleep_for(std::chrono::milliseconds(6100));
    const RunSummary old = dryRun(6);
    EXPECT_EQ(old.compare.way, "full");
    EXPECT_EQ(old.compare.why, "the last full comparison is older than full_compare_every");
    expectSameAnswers(bySegments, old);

    // A state that is not a state.
    for (const auto& entry : std::filesystem::directory_iterator(platform::PathOf(CompareStateFolder(history_)))) {
        std::FILE* f = std::fopen(entry.path().c_str(), "wb");
        std::fputs("korvalo compare state 1\nsomething else\n", f);
        std::fclose(f);
    }
    const RunSummary broken = dryRun();
    EXPECT_EQ(broken.compare.way, "full");
    expectSameAnswers(bySegments, broken);
}

}  // namespace
}  // namespace korvalo::test
