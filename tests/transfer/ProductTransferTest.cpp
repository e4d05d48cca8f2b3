/*
 * Tests the product transfer from the SQL Server stock tables into the MySQL `urunler` table,
 * through the window and through `RunTransfer` called directly. Each test first adds source tables
 * and rows, then calls `startSource`, connects a window to one database and presses a command
 * button or runs a command with a `RecordingView`. It then compares the boxes shown, the panes,
 * the progress label and the rows of `urunler`. Button4 runs the 2008-edition command and Button2
 * the web-edition one.
 */
#include "TransferFixture.h"

#include "transfer/ProductRule.h"
#include "transfer/TransferCommands.h"
#include "transfer/TransferRun.h"
#include "db/TUniTable.h"
#include "support/TurkishLocale.h"

#include <QApplication>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace korvalo::test {
namespace {

using bindings::kSKart;
using bindings::kStokKart;

// Selects the fifteen columns that `product` fills, in the same order, sorted by id so rows come
// back in the order the run wrote them.
constexpr const char* kProductColumns =
    "SELECT firma_id, barkod, stok_kodu, urun_adi, urun_tipi, alis_fiyati, alis_kdv_orani, satis_kdv_orani, "
    "birim, birim_kodu, tartili_urun, satis_fiyati_1, satis_fiyati_5, alis_para_birimi, satis_para_birimi_5 "
    "FROM urunler ORDER BY id";

// Builds one expected row: `firma_id` is always "1", `satis_fiyati_5` "0" and both currencies
// "TRY". A `Cell` argument takes `std::nullopt` where the column must be NULL.
Row product(const char* barkod, const char* stokKodu, const char* adi, Cell tip, const char* alis, const char* kdvA,
            const char* kdvS, const char* birim, Cell kod, Cell tartili, const char* satis1) {
    return {"1", barkod, stokKodu, adi, tip, alis, kdvA, kdvS, birim, kod, tartili, satis1, "0", "TRY", "TRY"};
}

// Records what the run asks of the window, in order.
class RecordingView : public TransferView {
public:
    // Each override appends one entry prefixed with its kind, so tests compare the whole call
    // sequence as strings.
    void SetProgress(const std::string& text) override { events.push_back("label " + text); }
    void ClearPanes() override { events.push_back("clear"); }
    // The wide notice is turned into UTF-8 so it compares against plain std::string literals.
    void AddDuplicateNotice(const WideString& text) override { events.push_back("notice " + ToUtf8(text)); }
    void AddErrorEntry(const std::string& text) override { events.push_back("error " + text); }
    // How many "messages" entries appear depends on timing, so tests either filter these out or
    // check only their position.
    void ProcessMessages() override { events.push_back("messages"); }
    void ShowClosingMessage(const std::string& text) override { events.push_back("box " + text); }
    std::vector<std::string> events;
};

// Adds nothing to `ShopTest`; it only names the suite.
class ProductTransfer : public ShopTest {};

// Eleven source rows give six products. The second 8690001 and the blank-named 8690006 become
// duplicate notices. The empty and whitespace-only codes and the nameless 8690004 leave no row and
// no notice, so the later 8690004 Yoğurt is written and is not a duplicate.
TEST_F(ProductTransfer, TwoThousandEightEditionRebuildsUrunler) {
    auto& db = fixture_.addDatabase("dorvika2008");
    AddSourceTable(db, kSKart);
    auto& t = *db.findTable("StokKart");
    const std::vector<SourceValues> source = {
        {{"Kodu", "8690001"}, {"Adi", "Çay Ğüşıöç İ"}, {"StokTipi", "T"}, {"Birim", "Adet"}, {"AFiyat", "12.5"},
         {"AKdvOran", "1"}, {"SKdvOran", "10"}, {"Fiyat1", "15.75"}},
        {{"Kodu", "8690001"}, {"Adi", "Kopya 中"}, {"StokTipi", "N"}, {"Birim", "ADET"}},
        {{"Kodu", " 8690002 "}, {"Adi", "  Şeker  "}, {"StokTipi", "t"}, {"Birim", "KG"}},
        {{"Kodu", ""}, {"Adi", "Boş kod"}},
        {{"Kodu", "\t \r\n"}, {"Adi", "Kontrol"}},
        {{"Kodu", "8690004"}},
        {{"Kodu", "8690003"}, {"Adi", "Un 中"}},
        {{"Kodu", "8690005"}, {"Adi", "Süt"}, {"StokTipi", ""}, {"Birim", "adet"}},
        {{"Kodu", "8690006"}, {"Adi", "Peynir"}, {"StokTipi", "T"}, {"Birim", "Kg"}},
        {{"Kodu", "8690004"}, {"Adi", "Yoğurt"}, {"StokTipi", "N"}, {"Birim", "kg"}},
        {{"Kodu", "8690006"}, {"Adi", "   "}},
    };
    for (const auto& row : source) AddSourceRow(t, row);
    startSource();
    auto form = connectedWindow("dorvika2008");
    // Both panes get an entry so the test can show that Button4 empties them before the run.
    form->addPaneEntry(form->Memo1, QStringLiteral("önceki çalışma"));
    form->addPaneEntry(form->Memo2, QStringLiteral("önceki hata"));

    // Clicks the button and collects every box shown until the click returns.
    const auto boxes = press(form->Button4);

    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, QStringLiteral("İşlem tamamlandı!"));
    // The label counts every source row read, skipped and duplicate ones included, so it reads 11
    // of 11 although six rows are written.
    EXPECT_EQ(form->Label5->text(), QStringLiteral("11 / 11"));
    // The notice shows the name as read, so 中 survives here. The second line is the code, a
    // separator blank, the three-blank name and a blank before the dash.
    EXPECT_EQ(lines(form->Memo1), (QStringList{QStringLiteral("8690001 Kopya 中 - Zaten mevcut"),
                                               QStringLiteral("8690006     - Zaten mevcut")}));
    EXPECT_TRUE(lines(form->Memo2).isEmpty());
    // From these rows: "Adet" maps to C62 while "adet" and the default "ADET" map to NULL. Any
    // casing of kg maps to KGM. Only upper-case "T" makes a product Tartılı. Missing prices become
    // "0". 中 becomes '?' when stored.
    const Rows expected = {
        product("8690001", "8690001", "Çay Ğüşıöç İ", "T", "12.5", "1", "10", "Adet", "C62", "Tartılı", "15.75"),
        product("8690002", "8690002", "Şeker", "t", "0", "0", "0", "KG", "KGM", "Normal", "0"),
        product("8690003", "8690003", "Un ?", "", "0", "0", "0", "ADET", std::nullopt, "Normal", "0"),
        product("8690005", "8690005", "Süt", "", "0", "0", "0", "adet", std::nullopt, "Normal", "0"),
        product("8690006", "8690006", "Peynir", "T", "0", "0", "0", "Kg", "KGM", "Tartılı", "0"),
        product("8690004", "8690004", "Yoğurt", "N", "0", "0", "0", "kg", "KGM", "Normal", "0"),
    };
    EXPECT_EQ(rows(kProductColumns), expected);
}

// On a Turkish desktop the window's toolkit takes on the Turkish locale, in which the C library's
// case-blind comparisons take 'i' and 'I' for different letters and its numbers have a decimal
// comma. Both "Bağlan" buttons still log in, and a run writes what it writes anywhere.
TEST_F(ProductTransfer, UnderATurkishLocaleTheWindowLogsInAndWritesAsElsewhere) {
    // `active` is false when the Turkish locale is not installed on the machine, and the test is
    // then skipped rather than failed.
    TurkishLocale turkish;
    if (!turkish.active()) GTEST_SKIP() << TurkishLocale::kMissing;
    auto& db = fixture_.addDatabase("dorvika2008");
    AddSourceTable(db, kSKart);
    AddSourceRow(*db.findTable("StokKart"), {{"Kodu", "8690001"}, {"Adi", "Çay İı"}, {"StokTipi", "T"}, {"Birim", "Adet"},
                                             {"AFiyat", "12.5"}, {"AKdvOran", "1"}, {"SKdvOran", "10"}, {"Fiyat1", "15.75"}});
    startSource();
    auto form = connectedWindow("dorvika2008");

    const auto boxes = press(form->Button4);

    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, QStringLiteral("İşlem tamamlandı!"));
    EXPECT_EQ(rows(kProductColumns),
              (Rows{product("8690001", "8690001", "Çay İı", "T", "12.5", "1", "10", "Adet", "C62", "Tartılı", "15.75")}));
}

// In the web edition `barkod` is trimmed while `stok_kodu` keeps " 111 " as read. The duplicate
// test compares trimmed codes, so both later 111 rows are refused as already present. `birim_kodu`
// for LT and every `tartili_urun` stay NULL.
TEST_F(ProductTransfer, WebEditionKeepsTheCodeAsReadInStokKoduAndKeepsThePanes) {
    auto& db = fixture_.addDatabase("dorvikaweb");
    AddSourceTable(db, kStokKart);
    auto& t = *db.findTable("STOK_KART");
    const std::vector<SourceValues> source = {
        {{"STOK_BARKOD", " 111 "}, {"STOK_AD", " Elma "}, {"BIRIM", "LT"}, {"STOK_TIPI", "N"},
         {"ALIS_FIYAT", "1.25"}, {"ALIS_KDV_ORAN", "20"}, {"SATIS_KDV_ORAN", "20"}, {"SATIS_FIYAT_1", "2.5"},
         {"SATIS_FIYAT_5", "3.75"}},
        {{"STOK_BARKOD", "111"}, {"STOK_AD", "Armut"}},
        {{"STOK_BARKOD", " 111 "}, {"STOK_AD", "Elma iki"}, {"BIRIM", " Adet"}},
        {{"STOK_BARKOD", "22222222"}, {"STOK_AD", "Çilek"}, {"BIRIM", "ADET"}, {"STOK_TIPI", "T"}},
    };
    for (const auto& row : source) AddSourceRow(t, row);
    startSource();
    auto form = connectedWindow("dorvikaweb");
    // Button2 does not clear the panes, so this earlier entry is still first in Memo1 afterwards.
    form->addPaneEntry(form->Memo1, QStringLiteral("önceki"));

    const auto boxes = press(form->Button2);

    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, QStringLiteral("Bitti"));
    // The code as read is in the notice; the test itself compares the code as barkod holds it.
    EXPECT_EQ(lines(form->Memo1), (QStringList{QStringLiteral("önceki"), QStringLiteral("111 Armut - Zaten mevcut"),
                                               QStringLiteral(" 111  Elma iki - Zaten mevcut")}));
    Row first = product("111", " 111 ", "Elma", "N", "1.25", "20", "20", "LT", std::nullopt, std::nullopt, "2.5");
    // Index 12 is `satis_fiyati_5`, the only column `product` cannot set, taken here from
    // `SATIS_FIYAT_5`.
    first[12] = "3.75";
    const Rows expected = {
        first,
        product("22222222", "22222222", "Çilek", "T", "0", "0", "0", "ADET", "C62", std::nullopt, "0"),
    };
    EXPECT_EQ(rows(kProductColumns), expected);
}

// The duplicate test is case-sensitive, so x1 passes it, and the unique key then refuses it. A
// refused code is not remembered: the second x1 is tried again and refused again, giving four
// error lines for two refusals.
TEST_F(ProductTransfer, RefusedRowIsLoggedCancelledAndTheRunGoesOn) {
    auto& db = fixture_.addDatabase("dorvikaweb");
    AddSourceTable(db, kStokKart);
    auto& t = *db.findTable("STOK_KART");
    // Codes the duplicate test tells apart (letter case) and the key's collation does not.
    for (const char* code : {"X1", "x1", "Y1", "x1"}) AddSourceRow(t, {{"STOK_BARKOD", code}, {"STOK_AD", "Ad"}});
    startSource();
    // The key is added after `startSource` and before the window connects, so the run meets it on
    // every insert.
    exec("ALTER TABLE urunler ADD UNIQUE KEY barkod_u (barkod)");
    auto form = connectedWindow("dorvikaweb");

    const auto boxes = press(form->Button2);

    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, QStringLiteral("Bitti"));
    const QString entry[] = {QStringLiteral("Exception class name = EUniError"),
                             QStringLiteral("Exception message = Duplicate entry 'x1' for key 'barkod_u' — kod: x1, ad: Ad")};
    // Each refusal writes two lines to Memo2: the exception class, then the server text followed
    // by the row's code and name.
    EXPECT_EQ(lines(form->Memo2), (QStringList{entry[0], entry[1], entry[0], entry[1]}));
    EXPECT_EQ(rows("SELECT barkod FROM urunler ORDER BY id"), (Rows{{"X1"}, {"Y1"}}));
    // After a refused insert the target table must not be left in insert mode, or the next row's
    // insert would be affected.
    EXPECT_FALSE(form->urunler->InInsertMode());
}

// A run that cannot succeed must not empty the web shop's products first.
TEST_F(ProductTransfer, FailuresBeforeTheFirstRowLeaveTheTargetAsItWas) {
    auto& web = fixture_.addDatabase("dorvikaweb");
    // The expected message shows that this web source table is built without MENSEI, so the field
    // check fails before any row is read.
    AddSourceTable(web, kStokKart, {}, {"MENSEI"});
    AddSourceTable(fixture_.addDatabase("dorvika2008"), kSKart);
    AddSourceTable(fixture_.addDatabase("tam"), kStokKart);
    startSource();
    struct Case {
        const char* what;
        const char* database;
        std::function<void()> setup;
        QString message;  // the start of the box's text
    };
    // The second case runs the web command against a 2008 database, where `STOK_KART` does not
    // exist. The third drops a target column after the window connects. That drop is permanent, so
    // it comes last.
    const Case cases[] = {
        {"missing column", "dorvikaweb", nullptr, QStringLiteral("StokKart: Field 'MENSEI' not found.")},
        {"wrong edition", "dorvika2008", nullptr, QStringLiteral("Invalid object name 'STOK_KART'.")},
        {"target column missing", "tam",
         [this] { exec("ALTER TABLE urunler DROP COLUMN birim_kodu"); },
         QStringLiteral("urunler: Field 'birim_kodu' not found.")},
    };
    // Inserted once before the loop; every case checks afterwards that this row is still the only
    // one.
    exec("INSERT INTO urunler (firma_id, barkod, stok_kodu, urun_adi, birim) VALUES (1, 'KALSIN', 'K', 'Kalsın', 'ADET')");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto form = connectedWindow(c.database);
        if (c.setup) c.setup();
        const auto boxes = press(form->Button2);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_TRUE(boxes[0].text.contains(c.message)) << boxes[0].text.toStdString();
        EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
        EXPECT_EQ(rows("SELECT barkod FROM urunler"), (Rows{{"KALSIN"}}));
    }
}

// A wrong SQL Server password still clears Memo1, because Button4 empties the panes before logging
// in. The box must repeat the server's refusal without echoing the password, and `Label1` keeps
// its initial dots.
TEST_F(ProductTransfer, FailedLoginLeavesTheTargetAndStillEmptiesThePanesOfD2008) {
    AddSourceTable(fixture_.addDatabase("dorvika2008"), kSKart);
    startSource();
    exec("INSERT INTO urunler (firma_id, barkod, stok_kodu, urun_adi, birim) VALUES (1, 'KALSIN', 'K', 'Kalsın', 'ADET')");
    Settings wrong = settings();
    wrong.sqlServerPassword = "yanlis";
    wrong.lanAddress = "127.0.0.1," + std::to_string(server_->port());
    // The form is built from settings directly, not through `connectedWindow`, so the login is
    // first tried by the pressed button.
    TForm1 form(wrong);
    form.addPaneEntry(form.Memo1, QStringLiteral("eski"));

    const auto boxes = press(form.Button4);

    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].text.contains(QStringLiteral("Login failed for user 'sa'."))) << boxes[0].text.toStdString();
    EXPECT_FALSE(boxes[0].text.contains(QStringLiteral("yanlis")));
    EXPECT_TRUE(form.Memo1->toPlainText().isEmpty());
    EXPECT_EQ(form.Label1->text(), QStringLiteral("..............."));
    EXPECT_EQ(rows("SELECT barkod FROM urunler"), (Rows{{"KALSIN"}}));
}

// Three rows with codes 1, 1 and 2: the label first shows the total alone, then total and row
// number before each row. The duplicate notice falls between the second and third labels, and the
// box comes last.
TEST_F(ProductTransfer, RunReportsCountThenTotalAndRowAndProcessesMessagesAroundEachRow) {
    auto& db = fixture_.addDatabase("dorvikaweb");
    AddSourceTable(db, kStokKart);
    auto& t = *db.findTable("STOK_KART");
    for (const char* code : {"1", "1", "2"}) AddSourceRow(t, {{"STOK_BARKOD", code}, {"STOK_AD", "Ad"}});
    startSource();
    auto form = connectedWindow("dorvikaweb");
    CommandDef def = CommandNamed("products-web");
    // Setting `clearsPanes` makes the run emit "clear" first, which the expected sequence begins
    // with.
    def.clearsPanes = true;
    RecordingView view;

    // Empty options mean the default write mode, no dry run.
    RunTransfer({def, *form->StokKart, *form->urunler, *form->UniQuery1}, view, {});

    // Window messages are dispatched at most every 15 ms, and always before the box.
    ASSERT_GE(view.events.size(), 2u);
    EXPECT_EQ(view.events[view.events.size() - 2], "messages");
    // "messages" entries are dropped because their number depends on the 15 ms pacing.
    std::vector<std::string> withoutMessages;
    for (const std::string& e : view.events) {
        if (e != "messages") withoutMessages.push_back(e);
    }
    const std::vector<std::string> expected = {"clear",       "label 3", "label 3 / 1", "label 3 / 2",
                                               "notice 1 Ad - Zaten mevcut", "label 3 / 3", "box Bitti"};
    EXPECT_EQ(withoutMessages, expected);
    // The last statement prepared on the query is the truncate that empties the target before the
    // rows are written.
    EXPECT_EQ(form->UniQuery1->SQL(), "Truncate Table urunler;");
}

// Blanks around a code do not make another product, in any way of writing and in the dry run;
// letter case does.
TEST_F(ProductTransfer, CodesThatDifferOnlyByBlanksAreDuplicatesInEveryMode) {
    auto& db = fixture_.addDatabase("dorvikaweb");
    AddSourceTable(db, kStokKart);
    for (const char* code : {"ABC123", "ABC123 ", " ABC123", "abc123"}) {
        AddSourceRow(*db.findTable("STOK_KART"), {{"STOK_BARKOD", code}, {"STOK_AD", "Ad"}});
    }
    startSource();
    auto form = connectedWindow("dorvikaweb");
    struct Case {
        const char* what;
        WriteMode mode;
        bool dryRun;
        Rows table;  // what urunler holds afterwards
    };
    const Case cases[] = {
        {"rows", WriteMode::Rows, false, {{"ABC123"}, {"abc123"}}},
        {"atomic", WriteMode::Atomic, false, {{"ABC123"}, {"abc123"}}},
        {"dry run", WriteMode::Rows, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Emptied before each case so every case's table comparison starts from nothing.
        exec("TRUNCATE TABLE urunler");
        RecordingView view;
        RunOptions options;
        options.mode = c.mode;
        options.dryRun = c.dryRun;
        const RunSummary summary =
            RunTransfer({CommandNamed("products-web"), *form->StokKart, *form->urunler, *form->UniQuery1}, view, options);
        std::vector<std::string> notices;
        for (const std::string& e : view.events) {
            if (e.rfind("notice ", 0) == 0) notices.push_back(e);
        }
        EXPECT_EQ(notices, (std::vector<std::string>{"notice ABC123  Ad - Zaten mevcut", "notice  ABC123 Ad - Zaten mevcut"}));
        EXPECT_EQ(summary.duplicates, 2u);
        EXPECT_EQ(summary.written, 2u);
        EXPECT_EQ(rows("SELECT barkod FROM urunler ORDER BY id"), c.table);
    }
}

// The window's history line says which servers and databases the run read and wrote, and no
// password.
TEST_F(ProductTransfer, HistoryLineNamesBothServersAndDatabases) {
    // The process id in the file name keeps test processes running at once from sharing a history
    // file.
    const std::filesystem::path history =
        std::filesystem::temp_directory_path() / ("korvalo-window-runs-" + std::to_string(::getpid()) + ".jsonl");
    // Removed first so the first line read back belongs to this run.
    std::filesystem::remove(history);
    // Set before the window is created, so the window writes its history there.
    runsLog_ = history.string();
    AddSourceTable(fixture_.addDatabase("dorvikaweb"), kStokKart);
    startSource();
    auto form = connectedWindow("dorvikaweb");
    ASSERT_EQ(press(form->Button2).size(), 1u);

    std::ifstream in(history);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    std::filesystem::remove(history);
    for (const std::string& part :
         {"\"sql_server\":\"127.0.0.1," + std::to_string(server_->port()) + "\"", std::string("\"sql_database\":\"dorvikaweb\""),
          std::string("\"mysql_server\":\"127.0.0.1\""), "\"mysql_database\":\"" + target_->name() + "\""}) {
        EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
    }
    // Neither the SQL Server password nor the MySQL root password may appear in the line.
    EXPECT_EQ(line.find(kSqlPassword), std::string::npos) << line;
    EXPECT_EQ(line.find(target_->server().rootPassword()), std::string::npos) << line;
}

// Text that stops at a NUL byte, where it is read or where it is stored, reaches the table cut, and
// each such value counts in the summary's cut.
TEST_F(ProductTransfer, TextsCutAtANulByteCountAsCut) {
    using namespace std::string_literals;
    auto& web = fixture_.addDatabase("dorvikaweb");
    AddSourceTable(web, kStokKart);
    AddSourceRow(*web.findTable("STOK_KART"),
                 {{"STOK_BARKOD", "A1\0z"s}, {"STOK_AD", "Elma\0x"s}, {"BIRIM", "KG\0"s}, {"STOK_TIPI", "N"}});
    AddSourceRow(*web.findTable("STOK_KART"), {{"STOK_BARKOD", "B2"}, {"STOK_AD", "Armut"}});
    auto& y2008 = fixture_.addDatabase("dorvika2008");
    AddSourceTable(y2008, kSKart);
    AddSourceRow(*y2008.findTable("StokKart"), {{"Kodu", "C3"}, {"Adi", "\xC3\x87" "ay\0x"s}});  // Çay, NUL, x: wide
    startSource();
    struct Case {
        const char* what;
        const char* database;
        const char* command;
        std::size_t cut;
        Rows table;
    };
    const Case cases[] = {
        // barkod and stok_kodu from the code, urun_adi, birim
        {"read as 8-bit text", "dorvikaweb", "products-web", 4,
         {{"A1", "A1", "Elma", "KG"}, {"B2", "B2", "Armut", "ADET"}}},
        // the wide name, converted, stops at the NUL where it is stored
        {"read as wide text", "dorvika2008", "products-2008", 1, {{"C3", "C3", "\xC3\x87" "ay", "ADET"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto form = connectedWindow(c.database);
        const CommandDef& def = CommandNamed(c.command);
        // Picks the window's table whose name matches the command's source.
        TUniTable& source = def.source.name == "StokKart" ? *form->StokKart : *form->SKart;
        RecordingView view;
        const RunSummary summary = RunTransfer({def, source, *form->urunler, *form->UniQuery1}, view, {});
        // The second case does not empty urunler itself; the run empties it, so only C3 remains.
        EXPECT_EQ(summary.cut, c.cut);
        EXPECT_EQ(rows("SELECT barkod, stok_kodu, urun_adi, birim FROM urunler ORDER BY id"), c.table);
    }
}

// A UTF-8 site: texts reach the table whole when their characters fit the column, 4-byte ones
// included, and are cut after the last whole character that fits otherwise, in both ways of
// writing.
TEST_F(ProductTransfer, Utf8SiteWritesWholeCharactersUpToTheColumnsWidth) {
    auto& db = fixture_.addDatabase("dorvika2008");
    AddSourceTable(db, kSKart, {{"Birim", "varchar(30)"}, {"Adi", "nvarchar(300)"}});
    auto times = [](const std::string& text, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += text;
        return out;
    };
    const std::string s = "\xC5\x9E", emoji = "\xF0\x9F\x98\x80";  // Ş, 😀
    // Ş is two bytes in UTF-8, so one 'a' and ten Ş make 1 + 20 = 21 bytes.
    const std::string unit = "a" + times(s, 10);                  // 11 characters, 21 bytes
    auto& t = *db.findTable("StokKart");
    AddSourceRow(t, {{"Kodu", "U1"}, {"Adi", "\xC3\x87" "ay " + emoji}, {"Birim", unit}});
    AddSourceRow(t, {{"Kodu", "U2"}, {"Adi", std::string(254, 'x') + emoji}, {"Birim", times(s, 21)}});
    AddSourceRow(t, {{"Kodu", "U3"}, {"Adi", std::string(255, 'x') + emoji}});
    startSource();
    SetAnsiCodePage(kUtf8CodePage);
    auto form = connectedWindow("dorvika2008");
    const Rows expected = {
        {"U1", "\xC3\x87" "ay " + emoji, unit},
        {"U2", std::string(254, 'x') + emoji, times(s, 20)},
        {"U3", std::string(255, 'x'), "ADET"},
    };
    for (const WriteMode mode : {WriteMode::Rows, WriteMode::Atomic}) {
        SCOPED_TRACE(std::string(ModeName(mode)));
        RecordingView view;
        RunOptions options;
        options.mode = mode;
        const RunSummary summary =
            RunTransfer({CommandNamed("products-2008"), *form->SKart, *form->urunler, *form->UniQuery1}, view, options);
        EXPECT_EQ(summary.refused, 0u);
        // Cut values are counted but not refused: `refused` stays zero while `cut` is two in both
        // modes.
        EXPECT_EQ(summary.cut, 2u);
        EXPECT_EQ(rows("SELECT barkod, urun_adi, birim FROM urunler ORDER BY id"), expected);
    }
    SetAnsiCodePage(1254);
}

// A full table or disk on the MySQL server is named as such in the window's language, with the
// server's own text after it; the run ends there.
TEST_F(ProductTransfer, FullTableIsNamedInTurkishWithTheServersText) {
    auto& db = fixture_.addDatabase("dorvikaweb");
    AddSourceTable(db, kStokKart);
    for (int i = 0; i < 200; ++i) {
        AddSourceRow(*db.findTable("STOK_KART"), {{"STOK_BARKOD", std::to_string(i)}, {"STOK_AD", "Ad"}});
    }
    startSource();
    // A MEMORY table refuses rows past its size with error 1114, as a full disk does.
    exec("ALTER TABLE urunler ENGINE=MEMORY MAX_ROWS=50");
    auto form = connectedWindow("dorvikaweb");

    const auto start = std::chrono::steady_clock::now();
    const auto boxes = press(form->Button2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
    EXPECT_TRUE(boxes[0].text.startsWith(QStringLiteral(
        "Tablo dolu: MySQL sunucusunun diski dolu ya da tablo izin verilen en büyük boyuta ulaştı. Sunucunun iletisi: "
        "The table 'urunler' is full")))
        << boxes[0].text.toStdString();
    // A full table ends the run instead of being logged as one row's refusal, so Memo2 stays
    // empty.
    EXPECT_TRUE(lines(form->Memo2).isEmpty()) << "not a refusal of one row";
    // The server rounds MAX_ROWS up to its allocation blocks; the rows before the full one stay.
    const int held = std::stoi(*rows("SELECT COUNT(*) FROM urunler")[0][0]);
    // The count can exceed 50 because the server rounds `MAX_ROWS` up, but it stays under 200
    // because the run stopped.
    EXPECT_GE(held, 50);
    EXPECT_LT(held, 200);
}

// The guard takes only the program's own exceptions; anything else is not a row's failure: it ends
// the run, which still says what the table holds.
TEST_F(ProductTransfer, ForeignExceptionInTheInsertStageEndsTheRunUnloggedSayingWhatTheTableHolds) {
    auto& db = fixture_.addDatabase("dorvikaweb");
    AddSourceTable(db, kStokKart);
    for (const char* code : {"1", "2", "3"}) AddSourceRow(*db.findTable("STOK_KART"), {{"STOK_BARKOD", code}, {"STOK_AD", "Ad"}});
    startSource();
    auto form = connectedWindow("dorvikaweb");
    struct FailingSecondRow : RecordRule {
        const ProductRule real{kWebEditionProducts};
        // Counts `Build` calls; it is mutable because `Build` is const, and the second call
        // throws.
        mutable int rows = 0;
        std::optional<Assignments> Build(const SourceRow& row) const override {
            if (++rows == 2) throw std::bad_alloc();
            return real.Build(row);
        }
        std::vector<std::size_t> SourceFields() const override { return real.SourceFields(); }
    } rule;
    RecordingView view;
    CommandDef def = CommandNamed("products-web");
    // The command points at the stack-local rule, which outlives the call below.
    def.rule = &rule;
    try {
        RunTransfer({def, *form->StokKart, *form->urunler, *form->UniQuery1}, view, {});
        ADD_FAILURE() << "the run went on past a foreign exception";
    } catch (const ETransferFailed& e) {
        EXPECT_EQ(e.Summary().result, RunResult::Failed);
        EXPECT_NE(e.Message().find("Beklenmeyen bir hata"), std::string::npos) << e.Message();
        EXPECT_NE(e.Message().find("urunler tablosu"), std::string::npos) << e.Message();
    }
    // Every event must not start with "error": the foreign exception never reaches the row-error
    // pane.
    for (const std::string& e : view.events) EXPECT_EQ(e.rfind("error", 0), std::string::npos) << e;
    EXPECT_EQ(rows("SELECT barkod FROM urunler"), (Rows{{"1"}}));
}

// With no source rows the run still empties the target, and the label shows the bare total "0"
// without a row number.
TEST_F(ProductTransfer, EmptySourceEmptiesTheTargetAndShowsZero) {
    AddSourceTable(fixture_.addDatabase("dorvikaweb"), kStokKart);
    startSource();
    exec("INSERT INTO urunler (firma_id, barkod, stok_kodu, urun_adi, birim) VALUES (1, 'ESKI', 'E', 'Eski', 'ADET')");
    auto form = connectedWindow("dorvikaweb");
    const auto boxes = press(form->Button2);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(form->Label5->text(), QStringLiteral("0"));
    EXPECT_TRUE(rows("SELECT barkod FROM urunler").empty());
}

// The window answers during a run, but a second command must not start inside a running one, and
// closing the window ends the run after the current row.
TEST_F(ProductTransfer, ClicksDuringARunAreIgnoredAndClosingStopsIt) {
    auto& db = fixture_.addDatabase("dorvikaweb");
    AddSourceTable(db, kStokKart);
    // Enough rows that the run is still going when the question has been answered.
    for (int i = 0; i < 1000; ++i) {
        AddSourceRow(*db.findTable("STOK_KART"), {{"STOK_BARKOD", std::to_string(i)}, {"STOK_AD", "Ad"}});
    }
    startSource();
    auto form = connectedWindow("dorvikaweb");
    form->show();
    form->addPaneEntry(form->Memo1, QStringLiteral("kalır"));

    QTimer::singleShot(0, form.get(), [&] {
        QTest::mouseClick(form->Button4, Qt::LeftButton);  // would empty the panes
        QTest::mouseClick(form->Button3, Qt::LeftButton);
    });
    auto boxes = press(form->Button2);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, QStringLiteral("Bitti"));
    EXPECT_EQ(lines(form->Memo1), QStringList{QStringLiteral("kalır")});
    EXPECT_EQ(rows("SELECT COUNT(*) FROM urunler"), (Rows{{"1000"}}));

    // Closing asks first, and says what the table will hold; "Hayır" goes on to the end.
    {
        // Answers every box with Hayır: the closing question is declined, the run finishes with
        // Bitti and the window stays open.
        ModalBoxCatcher no(QStringLiteral("Hayır"));
        QTimer::singleShot(0, form.get(), [&] { form->close(); });
        QTest::mouseClick(form->Button2, Qt::LeftButton);
        // Two boxes: the Evet/Hayır question, then the run's own closing box.
        ASSERT_EQ(no.boxes().size(), 2u);
        EXPECT_EQ(no.boxes()[0].buttons, (QStringList{QStringLiteral("Evet"), QStringLiteral("Hayır")}));
        EXPECT_TRUE(no.boxes()[0].text.contains(QStringLiteral("urunler tablosunda yalnızca şimdiye kadar yazılan")))
            << no.boxes()[0].text.toStdString();
        EXPECT_EQ(no.boxes()[1].text, QStringLiteral("Bitti"));
        EXPECT_TRUE(form->isVisible());
        EXPECT_EQ(rows("SELECT COUNT(*) FROM urunler"), (Rows{{"1000"}}));
    }

    // "Evet" ends the run after the current row and closes the window, without the closing box;
    // asked once the run has emptied the table and is writing its rows, it leaves only those.
    ModalBoxCatcher yes(QStringLiteral("Evet"));
    QTimer inRows;
    inRows.setInterval(2);
    // Every 2 ms, waits until the run is busy and the label shows "n / total" short of 1000/1000,
    // meaning rows are being written. Only then does it close the window once.
    QObject::connect(&inRows, &QTimer::timeout, [&] {
        if (!form->Busy() || !form->Label5->text().contains(QStringLiteral(" / ")) ||
            form->Label5->text() == QStringLiteral("1000 / 1000")) return;
        inRows.stop();
        form->close();
    });
    inRows.start();
    QTest::mouseClick(form->Button2, Qt::LeftButton);
    ASSERT_EQ(yes.boxes().size(), 1u);
    EXPECT_EQ(yes.boxes()[0].icon, QMessageBox::Question);
    // Lets the close requested during the run take effect before visibility is checked.
    QApplication::processEvents();
    EXPECT_FALSE(form->isVisible());
    // Evet ended the run early, so fewer than the 1000 source rows are left in the table.
    EXPECT_LT(std::stoi(*rows("SELECT COUNT(*) FROM urunler")[0][0]), 1000);
}

}  // namespace
}  // namespace korvalo::test
