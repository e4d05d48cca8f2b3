// How merge and the dry run tell which table row a run row is: codes meet as the server compares
// the code column; a column left out of a row meets its default; a second merge finds nothing
// changed whatever the columns' types.
#include "TransferFixture.h"

#include <algorithm>

#include "db/TUniTable.h"
#include "transfer/merge/CollationKeys.h"
#include "transfer/ServerQueries.h"
#include "transfer/TableCatalogue.h"
#include "transfer/TransferCommands.h"
#include "transfer/TransferRun.h"

namespace korvalo::test {
namespace {

struct Product {
    std::string code, name;
    std::string unit = "ADET";
    std::string price = "1.5";
};

class MergeMatching : public ShopTest {
protected:
    // The 2008 edition's product cards, replaced whole between runs.
    void setProducts(const std::vector<Product>& products) {
        std::vector<SourceValues> rows;
        for (const Product& p : products) {
            rows.push_back({{"Kodu", p.code}, {"Adi", p.name}, {"Birim", p.unit}, {"StokTipi", "N"},
                            {"AFiyat", p.price}, {"Fiyat1", p.price}, {"Fiyat2", "2.675"}, {"Fiyat3", "0.125"},
                            {"Fiyat4", "1234.5678"}, {"Fiyat5", "-1.005"}, {"AKdvOran", "18"}, {"SKdvOran", "8"}});
        }
        setStokKartRows(rows);
    }

    RunSummary run(const char* command, bool dryRun = false, bool removeGone = true, PaneView* view = nullptr) {
        auto form = connectedWindow("dorvika2008");
        PaneView own;
        RunOptions options;
        options.mode = WriteMode::Merge;
        options.dryRun = dryRun;
        options.removeGone = removeGone;
        options.maxRemovedPercent = 100;
        const bool products = std::string_view(command) == "products-2008";
        return RunTransfer({CommandNamed(command), products ? *form->SKart : *form->Kart,
                            products ? *form->urunler : *form->cari_kart, *form->UniQuery1},
                           view ? *view : own, options);
    }
    RunSummary merge(bool removeGone = true, PaneView* view = nullptr) {
        return run("products-2008", false, removeGone, view);
    }
    RunSummary dryRun(PaneView* view = nullptr) { return run("products-2008", true, true, view); }
};

void expectCounts(const RunSummary& s, std::size_t added, std::size_t removed, std::size_t changed,
                  std::size_t unchanged) {
    EXPECT_EQ(s.merge.added, added);
    EXPECT_EQ(s.merge.removed, removed);
    EXPECT_EQ(s.merge.changed, changed);
    EXPECT_EQ(s.merge.unchanged, unchanged);
}

// The keys the comparison asks the server for, held against the server's own `=` on a column of
// each collation the server knows for utf8mb4 and latin5 (the UCA-14.0 ones by the full name a
// column shows), for every pair of spellings: case, the Turkish İ/ı/I/i, Ş and Ğ, accents and the
// letters some languages spell with two (ß, æ, å, ö, ü, ñ), trailing and leading blanks, a tab, a
// no-break space, the empty code.
TEST_F(MergeMatching, CollationKeysAgreeWithTheServersComparison) {
    const char* const spellings[] = {
        "abc-1",  "ABC-1",   "Abc-1",   "abc-1 ",  "abc-1  ", " abc-1",   "ábc-1",  "abc-1\u00A0", "abc-1\t",
        "abc1",   "ipek1",   "İPEK1",   "IPEK1",   "ıpek1",   "Ipek1",    "iPEK1",  "SEKER1",       "ŞEKER1",
        "şeker1", "seker1",  "kose1",   "köse1",   "KÖSE1",   "koese1",   "strasse", "straße",      "STRASSE",
        "aa1",    "å1",      "ae1",     "æ1",      "ch1",     "c1",       "ç1",     "ll1",          "l1",
        "n1",     "ñ1",      "u1",      "ü1",      "ue1",     "g1",       "ğ1",     "Ğ1",           "",
        " ",
    };
    ClientOptions options;
    TUniConnection connection("MySQL", options);
    connection.SetServer("127.0.0.1");
    connection.SetPort(target_->server().port());
    connection.SetUsername("root");
    connection.SetPassword(target_->server().rootPassword());
    connection.SetDatabase(target_->name());
    connection.Connect();

    // MariaDB 10.10 and later give the full name of a collation that serves several character sets
    // only here; older servers and MySQL have no FULL_COLLATION_NAME and name them all in full.
    const auto collations =
        QueryRows(connection,
                  "SELECT CHARACTER_SET_NAME, FULL_COLLATION_NAME FROM "
                  "information_schema.COLLATION_CHARACTER_SET_APPLICABILITY WHERE CHARACTER_SET_NAME IN "
                  "('utf8mb4', 'latin5') ORDER BY 1, 2",
                  {});
    auto known = [&](const char* name) {
        return std::any_of(collations.begin(), collations.end(), [&](const auto& c) { return c[1] == name; });
    };
    ASSERT_TRUE(known("utf8mb4_uca1400_ai_ci"));
    ASSERT_TRUE(known("utf8mb4_uca1400_turkish_ai_ci"));
    ASSERT_TRUE(known("latin5_turkish_ci"));

    std::vector<Value> texts;
    for (const char* s : spellings) texts.emplace_back(Utf8ToAnsi(s));
    for (const auto& c : collations) {
        const std::string& charset = c[0];
        const std::string& collation = c[1];
        SCOPED_TRACE(collation);
        exec("DROP TABLE IF EXISTS k_collation");
        exec("CREATE TABLE k_collation (i INT PRIMARY KEY, kod VARCHAR(20) CHARACTER SET " + charset + " COLLATE " +
             collation + ")");
        std::string insert = "INSERT INTO k_collation VALUES ";
        std::vector<Value> row;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            insert += i ? ", (?, ?)" : "(?, ?)";
            row.push_back(static_cast<std::int64_t>(i));
            row.push_back(texts[i]);
        }
        connection.Use([&](Client& client) { client.ExecuteBound(insert, row); });
        TUniTable binding("k_collation", connection, "k_collation", {});
        const TableCatalogue catalogue = TableCatalogue::Read(binding);
        ASSERT_EQ(catalogue.Column("kod")->collation, collation);
        CollationKeys keys(connection, *catalogue.Column("kod"));
        ASSERT_FALSE(keys.Bytes());
        std::vector<std::string> key;
        ASSERT_NO_THROW(key = keys.Of(texts));
        ASSERT_EQ(key.size(), texts.size());
        std::size_t equalPairs = 0;
        std::string disagreements;
        for (const auto& pair :
             QueryRows(connection, "SELECT a.i, b.i, a.kod = b.kod FROM k_collation a JOIN k_collation b", {})) {
            const std::size_t a = std::stoul(pair[0]), b = std::stoul(pair[1]);
            const bool server = pair[2] == "1";
            equalPairs += server && a != b;
            if ((key[a] == key[b]) != server) {
                disagreements += std::string("\n  '") + spellings[a] + "' and '" + spellings[b] +
                                 "': the server says " + (server ? "equal" : "different");
            }
        }
        EXPECT_EQ(disagreements, "");
        // Every PAD SPACE collation holds some of these pairs equal, the trailing blanks at least.
        if (collation.find("nopad") == std::string::npos) {
            EXPECT_GT(equalPairs, 0u);
        }
    }
    exec("DROP TABLE IF EXISTS k_collation");
}

// A product whose code the till spelled anew, in a way the code column's collation does not tell
// apart, keeps its row: id and the web application's column stay, the code takes the new
// spelling; with merge_removed = keep and a unique key on the code too. Where the collation tells
// the spellings apart it is another product. The dry run before says the same.
TEST_F(MergeMatching, ACodeSpelledAnewIsTheSameProductWhereTheCollationSaysSo) {
    struct Case {
        const char* collation;
        const char* held;     // the code as the table holds it
        const char* spelled;  // as the till now spells it
        bool removeGone;
        bool uniqueKey;
        bool same;  // the server holds them equal
    };
    const Case cases[] = {
        {"utf8mb4_general_ci", "abc-1", "ABC-1", true, false, true},
        {"utf8mb4_general_ci", "abc-1", "ABC-1", false, true, true},
        {"utf8mb4_general_ci", "SEKER1", "ŞEKER1", true, true, true},
        {"utf8mb4_unicode_ci", "abc-1 ", "abc-1", false, true, true},
        {"utf8mb4_unicode_ci", "kose1", "KÖSE1", true, true, true},
        {"utf8mb4_turkish_ci", "ipek1", "İPEK1", false, true, true},
        {"utf8mb4_turkish_ci", "ipek1", "IPEK1", true, false, false},
        {"latin5_turkish_ci", "SEKER1", "ŞEKER1", true, true, false},
        {"latin5_turkish_ci", "ıpek1", "IPEK1", false, true, true},
        {"utf8mb4_bin", "abc-1", "ABC-1", false, true, false},
        {"utf8mb4_bin", "abc-1  ", "abc-1", true, true, true},
        // MariaDB 11's default collation, which 10.11 names in full only beside its character set.
        {"utf8mb4_uca1400_ai_ci", "eski-1", "yeni-1", true, false, false},
        {"utf8mb4_uca1400_ai_ci", "eski-1", "yeni-1", false, true, false},
        {"utf8mb4_uca1400_ai_ci", "kose1 ", "KÖSE1", true, true, true},
        {"utf8mb4_uca1400_turkish_ai_ci", "ipek1", "İPEK1", true, true, true},
        {"utf8mb4_uca1400_turkish_ai_ci", "ipek1", "IPEK1", false, false, false},
    };
    exec("ALTER TABLE urunler ADD COLUMN web_aciklama VARCHAR(100) NULL");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.collation) + ": '" + c.held + "' -> '" + c.spelled + "'" +
                     (c.removeGone ? ", delete" : ", keep") + (c.uniqueKey ? ", unique" : ""));
        const std::string charset = std::string(c.collation).substr(0, std::string(c.collation).find('_'));
        exec("DELETE FROM urunler");
        exec("ALTER TABLE urunler MODIFY barkod VARCHAR(50) CHARACTER SET " + charset + " COLLATE " + c.collation +
             " NOT NULL");
        if (c.uniqueKey) exec("ALTER TABLE urunler ADD UNIQUE KEY barkod_u (barkod)");
        ASSERT_EQ(target_->connect().scalar("SELECT CONVERT(_utf8mb4'" + std::string(c.held) + "' USING " + charset +
                                            ") COLLATE " + c.collation + " = CONVERT(_utf8mb4'" + c.spelled +
                                            "' USING " + charset + ")"),
                  c.same ? "1" : "0")
            << "the server disagrees with the case";

        setProducts({{"86900101", "Ürün 1"}, {"held", "Ürün 2"}});
        merge();
        exec("UPDATE urunler SET barkod = _utf8mb4'" + std::string(c.held) + "', web_aciklama = 'Kampanya' WHERE "
             "barkod = 'held'");
        const std::string id = *rows("SELECT id FROM urunler WHERE web_aciklama = 'Kampanya'")[0][0];
        setProducts({{"86900101", "Ürün 1"}, {c.spelled, "Ürün 2"}});

        const RunSummary plan = dryRun();
        const RunSummary s = merge(c.removeGone);
        EXPECT_EQ(s.result, RunResult::Done) << s.message;
        EXPECT_TRUE(s.ambiguous.empty());
        if (c.same) {
            expectCounts(s, 0, 0, 1, 1);
            EXPECT_EQ(plan.diff.changed, std::vector<std::string>{c.spelled});
            EXPECT_TRUE(plan.diff.added.empty());
            EXPECT_TRUE(plan.diff.removed.empty());
            EXPECT_EQ(rows("SELECT CONVERT(barkod USING utf8mb4), web_aciklama FROM urunler WHERE id = " + id),
                      (Rows{{c.spelled, "Kampanya"}}));
        } else {
            expectCounts(s, 1, c.removeGone ? 1 : 0, 0, c.removeGone ? 1 : 2);
            EXPECT_EQ(plan.diff.added, std::vector<std::string>{c.spelled});
            EXPECT_EQ(plan.diff.removed, std::vector<std::string>{c.held});
            EXPECT_EQ(rows("SELECT COUNT(*) FROM urunler WHERE id = " + id)[0][0], c.removeGone ? "0" : "1");
        }
        // The next merge finds nothing to do.
        const RunSummary again = merge(c.removeGone);
        EXPECT_EQ(again.merge.added + again.merge.removed + again.merge.changed, 0u);
        if (c.uniqueKey) exec("ALTER TABLE urunler DROP KEY barkod_u");
    }
}

// Exact spellings meet first; of the rows left on one collation key, one of each side is the same
// row spelled anew, and several against any are told rather than guessed: those rows are left as
// they are, in the notices, the summary and its JSON, by the dry run alike.
TEST_F(MergeMatching, RowsOfOneKeyMeetExactSpellingsFirstAndAmbiguityIsTold) {
    exec("ALTER TABLE urunler MODIFY barkod VARCHAR(50) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci NOT NULL");
    setProducts({{"abc-1", "A"}, {"ABC-1b", "B"}, {"abc-2", "C"}, {"ABC-2b", "D"}});
    merge();
    exec("UPDATE urunler SET barkod = 'ABC-1', stok_kodu = 'ABC-1' WHERE barkod = 'ABC-1b'");
    exec("UPDATE urunler SET barkod = 'ABC-2', stok_kodu = 'ABC-2' WHERE barkod = 'ABC-2b'");
    const Rows before = rows("SELECT id, barkod, urun_adi FROM urunler ORDER BY id");
    // ABC-1 meets its own spelling, which leaves abc-1 and aBc-1 one against one; Abc-2 falls on
    // abc-2 and ABC-2.
    setProducts({{"ABC-1", "B"}, {"aBc-1", "A yeni"}, {"Abc-2", "C"}});

    PaneView planView, view;
    const RunSummary plan = dryRun(&planView);
    const RunSummary s = merge(true, &view);
    const std::vector<AmbiguousCode> told = {{{"Abc-2"}, {"abc-2", "ABC-2"}}};
    for (const RunSummary* summary : {&plan, &s}) {
        ASSERT_EQ(summary->ambiguous.size(), 1u);
        EXPECT_EQ(summary->ambiguous[0].source, told[0].source);
        EXPECT_EQ(summary->ambiguous[0].table, told[0].table);
        EXPECT_NE(ToJson(*summary, false).find("\"ambiguous\":[{\"source\":[\"Abc-2\"],\"table\":[\"abc-2\",\"ABC-2\"]}]"),
                  std::string::npos)
            << ToJson(*summary, false);
    }
    ASSERT_EQ(view.notices.size(), 1u);
    EXPECT_EQ(view.notices[0], "Belirsiz kod: kaynakta Abc-2; tabloda abc-2, ABC-2. Sunucu bunları aynı kod sayıyor ve "
                               "hangi satırın hangisi olduğu bilinemiyor; bu satırlara dokunulmadı.");
    ASSERT_EQ(planView.notices.size(), 1u);
    EXPECT_NE(planView.notices[0].find("birleştirme bu satırlara dokunmazdı"), std::string::npos);
    EXPECT_EQ(plan.diff.changed, std::vector<std::string>{"aBc-1"});
    EXPECT_EQ(plan.diff.unchanged, std::vector<std::string>{"ABC-1"});
    EXPECT_TRUE(plan.diff.added.empty());
    EXPECT_TRUE(plan.diff.removed.empty());
    expectCounts(s, 0, 0, 1, 1);
    EXPECT_EQ(rows("SELECT id, barkod, urun_adi FROM urunler ORDER BY id"),
              (Rows{{*before[0][0], "aBc-1", "A yeni"}, before[1], before[2], before[3]}));
}

// accounts writes cari_kod trimmed and accounts-rounded as read: one after the other, with a unique
// key on cari_kod, they update the one row of an account whose code has blanks around it, which
// keeps its id and the e-mail the shop recorded. The address, a TEXT column, is the same to both.
TEST_F(MergeMatching, BothAccountCommandsMeetTheSameAccount) {
    auto& db = fixture_.addDatabase("dorvika2008");
    AddSourceTable(db, bindings::kKart);
    tds::Table& kart = *db.findTable("Kart");
    AddSourceRow(kart, {{"Kodu", " C1 "}, {"Adi", "Cari 1"}, {"Adresi", "Atatürk Cd. 1 "}, {"Borc", "10"}, {"Alacak", "4"}});
    AddSourceRow(kart, {{"Kodu", "C2"}, {"Adi", "Cari 2"}, {"Borc", "10"}, {"Alacak", "4"}});
    startSource();
    exec("ALTER TABLE cari_kart ADD UNIQUE KEY cari_kod_u (cari_kod)");
    const RunSummary first = run("accounts");
    expectCounts(first, 2, 0, 0, 0);
    exec("UPDATE cari_kart SET email = 'muhasebe@example.com' WHERE cari_kod = 'C1'");
    const Rows ids = rows("SELECT cari_id, cari_kod FROM cari_kart ORDER BY cari_id");

    for (const char* command : {"accounts-rounded", "accounts", "accounts-rounded"}) {
        SCOPED_TRACE(command);
        const RunSummary s = run(command);
        EXPECT_EQ(s.result, RunResult::Done) << s.message;
        expectCounts(s, 0, 0, 1, 1);
        const bool trimmed = std::string_view(command) == "accounts";
        EXPECT_EQ(rows("SELECT cari_id, cari_kod, email FROM cari_kart ORDER BY cari_id"),
                  (Rows{{ids[0][0], trimmed ? "C1" : " C1 ", "muhasebe@example.com"}, {ids[1][0], "C2", std::nullopt}}));
    }
}

// A column the run writes for some rows and leaves out of others gets, in the rows that leave it
// out, what an atomic run writes there: the column's default, here '' in place of the unit code a
// product had while it was sold by the kilo. Then it is the same.
TEST_F(MergeMatching, AColumnLeftOutOfARowIsComparedWithItsDefault) {
    exec("ALTER TABLE urunler MODIFY birim_kodu VARCHAR(3) NOT NULL DEFAULT ''");
    setProducts({{"86900101", "Peynir", "KG"}, {"86900102", "Çay", "ADET"}});
    merge();
    EXPECT_EQ(rows("SELECT birim_kodu FROM urunler ORDER BY barkod"), (Rows{{"KGM"}, {"C62"}}));
    setProducts({{"86900101", "Peynir", "PAKET"}, {"86900102", "Çay", "ADET"}});
    const RunSummary plan = dryRun();
    EXPECT_EQ(plan.diff.changed, std::vector<std::string>{"86900101"});
    expectCounts(merge(), 0, 0, 1, 1);
    EXPECT_EQ(rows("SELECT birim, birim_kodu FROM urunler ORDER BY barkod"), (Rows{{"PAKET", ""}, {"ADET", "C62"}}));
    expectCounts(merge(), 0, 0, 0, 2);
}

// The columns the rules write, in types a shop may give them: ENUM and SET whose members are
// spelled otherwise than the till writes them, FLOAT and DOUBLE with a scale, DECIMAL, CHAR, text of
// another character set, integers. The second merge finds nothing changed.
TEST_F(MergeMatching, ASecondMergeFindsNothingChangedWhateverTheColumnTypes) {
    exec("ALTER TABLE urunler MODIFY firma_id SMALLINT NOT NULL, MODIFY stok_kodu CHAR(20) NOT NULL, "
         "MODIFY urun_adi VARCHAR(255) CHARACTER SET latin5 COLLATE latin5_turkish_ci NOT NULL, "
         "MODIFY alis_fiyati FLOAT(10,2), MODIFY satis_fiyati_1 DECIMAL(10,2), MODIFY satis_fiyati_2 FLOAT, "
         "MODIFY satis_fiyati_3 DOUBLE(12,1), MODIFY satis_fiyati_4 FLOAT(7,1), MODIFY satis_fiyati_5 DECIMAL(8,0), "
         "MODIFY alis_kdv_orani TINYINT, MODIFY satis_kdv_orani MEDIUMINT UNSIGNED, "
         "MODIFY birim ENUM('Adet','Kg','Paket') CHARACTER SET utf8mb4 COLLATE utf8mb4_turkish_ci NOT NULL, "
         "MODIFY urun_tipi SET('n','t') CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci, "
         "MODIFY tartili_urun ENUM('normal','tartılı') CHARACTER SET utf8mb4 COLLATE utf8mb4_turkish_ci, "
         "MODIFY birim_kodu CHAR(3), MODIFY alis_para_birimi ENUM('try','usd'), "
         "MODIFY satis_para_birimi CHAR(10), MODIFY satis_para_birimi_1 SET('TRY','USD'), "
         "ADD COLUMN yeni BIT(1) NOT NULL DEFAULT b'1'");
    std::vector<Product> products;
    const char* const prices[] = {"1.005", "2.675", "0.125", "1000000.5", "-3.75", "12345.675", "0.1", "7"};
    const char* const units[] = {"ADET", "KG", "PAKET", "kg"};
    for (int i = 0; i < 8; ++i) {
        products.push_back({"8690010" + std::to_string(i), "Ürün " + std::to_string(i) + " ıİşŞ", units[i % 4], prices[i]});
    }
    setProducts(products);
    expectCounts(merge(), 8, 0, 0, 0);
    const RunSummary again = merge();
    EXPECT_EQ(again.result, RunResult::Done) << again.message;
    expectCounts(again, 0, 0, 0, 8);
}

}  // namespace
}  // namespace korvalo::test
