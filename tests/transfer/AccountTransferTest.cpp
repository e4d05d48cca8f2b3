/*
 * Tests the transfer of source Kart accounts into cari_kart through the window's two commands,
 * Button5 with exact amounts and Button6 with whole numbers. Each test fills the source through
 * addAccounts, connects a window and presses a button. It then checks the message boxes, the
 * counter in Label5 and the rows read back from cari_kart in insertion order. The last test checks
 * ExactBalance on its own.
 */
#include "TransferFixture.h"

#include "transfer/AccountRule.h"

#include <cmath>

namespace korvalo::test {
namespace {

using bindings::kKart;

constexpr const char* kAccountColumns =
    "SELECT firma_id, cari_kod, cari_adi, address, il, ilce, telefon, borc, alacak, bakiye, email, vergi_numarasi "
    "FROM cari_kart ORDER BY cari_id";

class AccountTransfer : public ShopTest {
protected:
    // Rows go in before startSource, so the source starts with all of them.
    void addAccounts(const std::vector<SourceValues>& accounts) {
        auto& db = fixture_.addDatabase("dorvika2008");
        AddSourceTable(db, kKart);
        for (const auto& a : accounts) AddSourceRow(*db.findTable("Kart"), a);
        startSource();
    }
};

// Eleven accounts. Three appear in neither expected list: the one whose code is only blanks and
// control characters, the one whose name is, and the one with no name. The name made of two
// no-break spaces is kept.
const std::vector<SourceValues> kAccounts = {
    {{"Kodu", " A1 "}, {"Adi", " Ali "}, {"Adresi", "Kızılay Mah. Atatürk Blv. No:5"}, {"il", "Ankara"},
     {"ilce", "Çankaya"}, {"Tel1", "0312 555 12 34"}, {"Borc", "10.5"}, {"Alacak", "3.5"}, {"mail", "ali@ornek.com"},
     {"VNo", "1234567890"}},
    {{"Kodu", "B2"}, {"Adi", "Ayşe"}, {"Borc", "2.5"}, {"Alacak", "2.5"}},
    {{"Kodu", "C3"}, {"Adi", "Cem"}, {"Borc", "100"}},
    {{"Kodu", "D4"}, {"Adi", "Deniz"}},
    {{"Kodu", "E5"}, {"Adi", "Ece"}, {"Borc", "3000000000.5"}, {"Alacak", "1"}},
    {{"Kodu", "F6"}, {"Adi", "Fırat"}, {"Borc", "1"}, {"Alacak", "250.25"}},
    {{"Kodu", "\t\r\n\x01"}, {"Adi", "Boş kod"}},
    {{"Kodu", "G7"}, {"Adi", " \t\r\n"}},
    {{"Kodu", "H8"}, {"Adi", "\u00A0\u00A0"}},
    {{"Kodu", "I9"}, {"Adi", "Wang 中"}},
    {{"Kodu", "J10"}},
};

Row account(const char* kod, const char* adi, const char* borc, const char* alacak, const char* bakiye) {
    // firma_id is always 1, and address, il, ilce and telefon are empty strings. email and
    // vergi_numarasi stay NULL, even for the first account, whose source has mail and VNo.
    return {"1", kod, adi, "", "", "", "", borc, alacak, bakiye, std::nullopt, std::nullopt};
}

TEST_F(AccountTransfer, BothCommandsWriteTheirAmountsAndTexts) {
    addAccounts(kAccounts);
    struct Case {
        const char* what;
        QPushButton* TForm1::*button;
        Rows expected;
    };
    Row exactFirst = {"1", "A1", "Ali", "Kızılay Mah. Atatürk Blv. No:5", "Ankara", "Çankaya", "0312 555 12 34",
                      "10.5", "3.5", "7", std::nullopt, std::nullopt};
    // Button6 keeps code and name untrimmed and rounds halves to even: 10.5 gives 10 and 3.5 gives
    // 4, and the balance 6 is the difference of the rounded amounts.
    Row wholeFirst = exactFirst;
    wholeFirst[1] = " A1 ";
    wholeFirst[2] = " Ali ";
    wholeFirst[7] = "10";
    wholeFirst[8] = "4";
    wholeFirst[9] = "6";
    // In both lists the CJK character comes out as '?', and 3000000000.5 keeps all its digits.
    const Case cases[] = {
        {"exact amounts", &TForm1::Button5,
         {exactFirst, account("B2", "Ayşe", "2.5", "2.5", "0"), account("C3", "Cem", "100", "0", "100"),
          account("D4", "Deniz", "0", "0", "0"), account("E5", "Ece", "3000000000.5", "1", "2999999999.5"),
          account("F6", "Fırat", "1", "250.25", "-249.25"), account("H8", "\u00A0\u00A0", "0", "0", "0"),
          account("I9", "Wang ?", "0", "0", "0")}},
        {"whole numbers", &TForm1::Button6,
         {wholeFirst, account("B2", "Ayşe", "2", "2", "0"), account("C3", "Cem", "100", "0", "100"),
          account("D4", "Deniz", "0", "0", "0"), account("E5", "Ece", "3000000000", "1", "2999999999"),
          account("F6", "Fırat", "1", "250", "-249"), account("H8", "\u00A0\u00A0", "0", "0", "0"),
          account("I9", "Wang ?", "0", "0", "0")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto form = connectedWindow("dorvika2008");
        // An entry placed in Memo1 beforehand must still be its only line afterwards.
        form->addPaneEntry(form->Memo1, QStringLiteral("kalır"));
        const auto boxes = press((*form).*c.button);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, QStringLiteral("Bitti"));
        // The counter shows all eleven source rows, although only eight are written.
        EXPECT_EQ(form->Label5->text(), QStringLiteral("11 / 11"));
        EXPECT_EQ(lines(form->Memo1), QStringList{QStringLiteral("kalır")});
        EXPECT_EQ(rows(kAccountColumns), c.expected);
        // Equal totals give +0.0, never -0.0.
        EXPECT_EQ(rows("SELECT COUNT(*) FROM cari_kart WHERE CAST(bakiye AS CHAR) = '-0'"), (Rows{{"0"}}));
    }
}

TEST_F(AccountTransfer, AddressIsCopiedByteForByte) {
    const std::string address = "Gül Sk. No:3/5 Şişli \"İstanbul\" ğüşıöç ĞÜŞİÖÇ";
    addAccounts({{{"Kodu", "K1"}, {"Adi", "Kerem"}, {"Adresi", address}}});
    auto form = connectedWindow("dorvika2008");
    press(form->Button5);
    // The server's own latin5 conversion of the same literal is the reference, so the stored bytes
    // must equal it exactly.
    EXPECT_EQ(rows("SELECT address, HEX(CONVERT(address USING latin5)) FROM cari_kart"),
              (Rows{{address, rows("SELECT HEX(CONVERT('" + address + "' USING latin5))")[0][0]}}));
}

TEST_F(AccountTransfer, RefusedRowEndsTheRunAndKeepsWhatWasPosted) {
    addAccounts({{{"Kodu", "A"}, {"Adi", "Ali"}},
                 {{"Kodu", "B"}, {"Adi", "Bora"}},
                 {{"Kodu", "A"}, {"Adi", "Ayla"}},
                 {{"Kodu", "C"}, {"Adi", "Can"}}});
    // The third source row repeats code A, so with this key the server refuses it after two rows
    // are posted.
    exec("ALTER TABLE cari_kart ADD UNIQUE KEY cari_kod_u (cari_kod)");
    auto form = connectedWindow("dorvika2008");

    const auto boxes = press(form->Button5);

    ASSERT_EQ(boxes.size(), 1u);
    // The server's text, then what the table holds now.
    EXPECT_EQ(boxes[0].text, QStringLiteral("Duplicate entry 'A' for key 'cari_kod_u'\ncari_kart tablosu boşaltıldı; "
                                            "şimdi yalnızca hatadan önce yazılan 2 satırı tutuyor."));
    EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
    EXPECT_EQ(form->Label5->text(), QStringLiteral("4 / 3"));
    EXPECT_TRUE(form->Memo2->toPlainText().isEmpty());
    EXPECT_EQ(rows("SELECT cari_kod FROM cari_kart ORDER BY cari_id"), (Rows{{"A"}, {"B"}}));

    // The next run drops the unposted row and starts afresh.
    exec("ALTER TABLE cari_kart DROP KEY cari_kod_u");
    const auto again = press(form->Button6);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].text, QStringLiteral("Bitti"));
    // All four source rows, with the earlier A and B not doubled, show that the run empties
    // cari_kart first.
    EXPECT_EQ(rows("SELECT cari_kod FROM cari_kart ORDER BY cari_id"), (Rows{{"A"}, {"B"}, {"A"}, {"C"}}));
}

TEST(ExactBalance, IsTheDifferenceRoundedOnceAndPositiveZeroWhenEqual) {
    struct Case {
        double debit, credit, balance;
    };
    const Case cases[] = {
        {10.5, 3.5, 7.0}, {2.5, 2.5, 0.0}, {100, 0, 100}, {0.1, 0.3, 0.1 - 0.3}, {-0.0, 0.0, 0.0}, {1e300, -1e300, 2e300},
    };
    for (const Case& c : cases) {
        const double b = ExactBalance(c.debit, c.credit);
        EXPECT_EQ(b, c.balance);
        if (c.balance == 0) {
            EXPECT_FALSE(std::signbit(b));
        }
    }
}

}  // namespace
}  // namespace korvalo::test
