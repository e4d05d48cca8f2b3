/*
 * Generates deterministic sample rows for three point-of-sale tables spread over two databases, in
 * the shapes old data takes: NULLs, blanks, padded and repeated codes, mixed-case units and
 * Turkish letters. Every cell is computed from (seed, table, row, purpose) through Draw, so any
 * cell can be made alone without generating the rows before it. A table's columns follow its
 * binding's FieldDefs. A per-table Special list overrides the SQL type or the value maker of some
 * columns, and filler makes the rest by field kind. The public functions give the column list and
 * a per-cell generator, add tables to a tds::Database or Fixture, or write a text fixture to a
 * stream.
 */
#include "tools/SampleData.h"

#include "bindings/Bindings.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>

namespace korvalo::sample {

namespace {

using bindings::BindingDef;

// ---------------------------------------------------------------------------------------------
// Word lists. UTF-8; between them they hold every Turkish letter in both cases.

constexpr std::string_view kBrands[] = {
    "Yıldız", "Özkan", "Şahin", "Gürbüz", "Çınar", "Doğan", "İnci", "Ünlü", "Öztürk", "Başak",
    "Köylüm", "Güneş", "Ilgaz", "Ağaoğlu", "Karadeniz", "Ege", "Tokat Bağları", "Erciyes",
};

constexpr std::string_view kProducts[] = {
    "Süt", "Yoğurt", "Beyaz Peynir", "Kaşar Peyniri", "Tereyağı", "Siyah Zeytin", "Çay", "Türk Kahvesi",
    "Toz Şeker", "Un", "Pirinç", "Bulgur", "Kırmızı Mercimek", "Nohut", "Makarna", "Ayçiçek Yağı",
    "Zeytinyağı", "Domates Salçası", "Biber Salçası", "Çiçek Balı", "Vişne Reçeli", "Tahin Helvası",
    "Lokum", "Bisküvi", "Çikolata", "Gofret", "Fındık", "Antep Fıstığı", "Leblebi", "Simit", "Sucuk",
    "Pastırma", "Çamaşır Deterjanı", "Şampuan", "Diş Macunu", "Kağıt Havlu", "Sıvı Sabun", "Yumuşatıcı",
    "Ayran", "Şalgam Suyu", "Maden Suyu", "Gazoz", "Meyve Suyu", "Kuru Üzüm", "Kuru Kayısı", "Döner Harcı",
};

// Three of the nineteen entries are empty, so about 16% of product names get no variant word; in
// kSizes, 2 of 13 are empty.
constexpr std::string_view kVariants[] = {
    "", "", "", "Doğal", "Özel Seri", "Light", "Tam Yağlı", "Yarım Yağlı", "Kepekli", "Çilekli",
    "Vişneli", "Kakaolu", "Acılı", "Tatlı", "Ekonomik", "Aile Boyu", "Süzme", "Köy Usulü", "Organik",
};

constexpr std::string_view kSizes[] = {
    "", "", "100 g", "250 g", "500 g", "1 kg", "5 kg", "200 ml", "1 L", "2,5 L", "5 L", "10'lu", "3 x 90 g",
};

constexpr std::string_view kFirstNames[] = {
    "Ahmet", "Mehmet", "Ayşe", "Fatma", "Mustafa", "Emine", "Hüseyin", "Hatice", "İbrahim", "Zeynep",
    "Çağlar", "Gülşen", "Özgür", "Şükrü", "Ümit", "Ömer", "Oğuz", "Sevgi", "Ilgın", "Büşra", "Görkem",
};

constexpr std::string_view kSurnames[] = {
    "Yılmaz", "Kaya", "Demir", "Şahin", "Çelik", "Yıldız", "Yıldırım", "Öztürk", "Aydın", "Özdemir",
    "Arslan", "Doğan", "Kılıç", "Aslan", "Çetin", "Kara", "Koç", "Kurt", "Özkan", "Şimşek", "Güler", "Ünal",
};

constexpr std::string_view kSectors[] = {
    "Gıda", "İnşaat", "Tekstil", "Otomotiv", "Kırtasiye", "Temizlik Ürünleri", "Nakliyat", "Tarım Ürünleri",
    "Elektrik", "Mobilya", "Süt Ürünleri", "Kuruyemiş",
};

constexpr std::string_view kLegalForms[] = {
    "Ltd. Şti.", "A.Ş.", "San. ve Tic. Ltd. Şti.", "San. ve Tic. A.Ş.", "Tic.", "Koll. Şti.",
};

constexpr std::string_view kStreets[] = {
    "Atatürk", "Cumhuriyet", "İnönü", "Gazi Mustafa Kemal", "Fevzi Çakmak", "Kıbrıs Şehitleri",
    "Necip Fazıl", "Şehit Öğretmen", "Gül", "Menekşe", "Çamlık", "Barış", "Söğütlü", "Ihlamur", "Değirmen",
};

constexpr std::string_view kStreetKinds[] = {"Cad.", "Sok.", "Bulvarı"};

constexpr std::string_view kNeighbourhoods[] = {
    "Yeni", "Merkez", "Fatih", "Yunus Emre", "Gültepe", "Çarşı", "Bahçelievler", "Hürriyet", "Şirinevler",
};

// Exactly four districts per province, so districtName draws from below(4).
struct Province {
    std::string_view name;
    std::string_view areaCode;
    std::array<std::string_view, 4> districts;
};

// areaCode supplies the landline prefix in phone().
constexpr Province kProvinces[] = {
    {"İstanbul",   "212", {"Kadıköy", "Üsküdar", "Beşiktaş", "Şişli"}},
    {"Ankara",     "312", {"Çankaya", "Keçiören", "Yenimahalle", "Etimesgut"}},
    {"İzmir",      "232", {"Karşıyaka", "Bornova", "Konak", "Buca"}},
    {"Bursa",      "224", {"Osmangazi", "Nilüfer", "Yıldırım", "İnegöl"}},
    {"Antalya",    "242", {"Muratpaşa", "Konyaaltı", "Kepez", "Alanya"}},
    {"Eskişehir",  "222", {"Odunpazarı", "Tepebaşı", "Sivrihisar", "Alpu"}},
    {"Muğla",      "252", {"Bodrum", "Fethiye", "Marmaris", "Menteşe"}},
    {"Diyarbakır", "412", {"Bağlar", "Kayapınar", "Sur", "Yenişehir"}},
    {"Şanlıurfa",  "414", {"Eyyübiye", "Haliliye", "Karaköprü", "Siverek"}},
    {"Çanakkale",  "286", {"Merkez", "Gelibolu", "Biga", "Çan"}},
    {"Gümüşhane",  "456", {"Merkez", "Kelkit", "Şiran", "Torul"}},
    {"Iğdır",      "476", {"Merkez", "Tuzluca", "Aralık", "Karakoyunlu"}},
    {"Ağrı",       "472", {"Doğubayazıt", "Patnos", "Diyadin", "Eleşkirt"}},
    {"Kırşehir",   "386", {"Merkez", "Kaman", "Mucur", "Çiçekdağı"}},
    {"Düzce",      "380", {"Merkez", "Akçakoca", "Gölyaka", "Kaynaşlı"}},
};

constexpr std::string_view kTitles[] = {
    "Genel Müdür", "Satın Alma Müdürü", "Muhasebe Şefi", "Mağaza Sorumlusu", "Şirket Sahibi", "Öğretmen",
};

constexpr std::string_view kNotes[] = {
    "Raf ömrü kısa, soğukta saklayınız.", "İndirimli ürün", "Yeni tedarikçiden gelen ürün",
    "Kampanya bitince eski fiyata dönecek", "Şube stoğu ayrı sayılır", "Ödeme günü ayın 15'i",
    "Çek ile ödeme yapar", "Öncelikli müşteri",
};

// A share of the rows, out of 10,000.
struct Weighted {
    // Relative weight; pick divides by the list's total, so kUnits' weights are shares of 100.
    std::string_view text;
    int weight;
    // When set, choosing this entry yields NULL instead of its text.
    bool null = false;
};

// The two empty entries differ: weight 7 gives empty text and weight 5 gives NULL. Their case
// variants make "Adet" in some form 60% of rows.
constexpr Weighted kUnits[] = {
    {"Adet", 30}, {"ADET", 20}, {"adet", 10}, {"KG", 10}, {"Kg", 5}, {"kg", 5}, {"LT", 8}, {"", 7}, {"", 5, true},
};

// 1% of rows have a NULL VAT rate.
constexpr Weighted kVatRates[] = {{"1", 30}, {"10", 40}, {"20", 29}, {"", 1, true}};

// ---------------------------------------------------------------------------------------------
// Randomness: every draw is a hash of (seed, table, row, purpose), so any cell can be computed alone.

constexpr std::uint64_t mix(std::uint64_t x) {
    // An additive constant followed by two xor-shift-multiply rounds spreads small input
    // differences, such as rows 5 and 6, over the whole 64-bit output.
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// FNV-1a over the purpose's bytes, so purposes such as "code" and "name" start different streams.
constexpr std::uint64_t hashText(std::string_view text) {
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (char c : text) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
    return h;
}

// Coordinates of one cell; the column is told apart by the purpose string given to Draw.
struct Cell {
    std::uint64_t seed;
    SampleTable table;
    std::size_t row;
};

class Draw {
public:
    // Seed, table and purpose hash, and row are each mixed in. The same purpose in the same cell
    // therefore always replays the same draws, which lets supplier(c) or weighed(c) be recomputed
    // by several columns and agree. A different table gives a different stream even for the same
    // row and purpose.
    Draw(const Cell& cell, std::string_view purpose)
        : state_(mix(cell.seed ^ mix(static_cast<std::uint64_t>(cell.table) * 0x1000193ull + hashText(purpose)) ^
                     mix(cell.row))) {}

    // Each call advances the state by mixing it again.
    std::uint64_t next() { return state_ = mix(state_); }
    // n must be above zero; below(0) would divide by zero.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    // True for `per10000` rows out of 10,000.
    bool chance(int per10000) { return static_cast<int>(next() % 10000) < per10000; }
    // Both ends are included: between(1, 28) gives 1 to 28. low must not exceed high.
    long long between(long long low, long long high) { return low + static_cast<long long>(next() % (high - low + 1)); }

    // Uniform choice from a fixed-size array.
    template <typename T, std::size_t N>
    const T& pick(const T (&list)[N]) { return list[below(N)]; }

    // Walks the list subtracting weights until the draw falls inside one. With kVatRates (total
    // 100), a draw of 45 is not below 30 and becomes 15, which is below 40, so "10" is chosen.
    const Weighted& pick(std::span<const Weighted> list) {
        int total = 0;
        for (const Weighted& w : list) total += w.weight;
        int at = static_cast<int>(below(static_cast<std::size_t>(total)));
        for (const Weighted& w : list) {
            if (at < w.weight) return w;
            at -= w.weight;
        }
        return list.back();
    }

private:
    std::uint64_t state_;
};

// A non-null value holding the text; tds::Value() on its own is NULL.
tds::Value text(std::string_view s) { return std::string(s); }
// An entry flagged null becomes NULL; any other gives its text, even when that text is empty.
tds::Value weighted(Draw& d, std::span<const Weighted> list) {
    const Weighted& w = d.pick(list);
    return w.null ? tds::Value() : text(w.text);
}

// ---------------------------------------------------------------------------------------------
// Text helpers

// At most `limit` characters of UTF-8 text, cut between characters.
std::string fitChars(std::string s, std::size_t limit) {
    // Only lead bytes are counted (bytes 10xxxxxx are skipped), so a cut never splits a character.
    // The cut falls at the lead byte of character limit+1. "Çay" with limit 2 keeps its four bytes
    // up to 'y' and becomes "Ça". Trailing blanks are then trimmed, both those left by the cut and
    // those that were there before.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
        if (chars++ == limit) {
            s.resize(i);
            break;
        }
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Turkish capitals: i → İ, ı → I, and the other five letters with their dotted or cedilla forms.
std::string turkishUpper(std::string_view s) {
    // The pairs are tried before the ASCII rule, so 'i' becomes dotted İ, not I. Other non-ASCII
    // bytes, including letters already in capitals, are copied unchanged. "Şahin" becomes "ŞAHİN".
    static constexpr std::pair<std::string_view, std::string_view> kPairs[] = {
        {"i", "İ"}, {"ı", "I"}, {"ç", "Ç"}, {"ğ", "Ğ"}, {"ö", "Ö"}, {"ş", "Ş"}, {"ü", "Ü"},
    };
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        bool done = false;
        for (const auto& [lower, upper] : kPairs) {
            if (s.substr(i, lower.size()) == lower) {
                out += upper;
                i += lower.size();
                done = true;
                break;
            }
        }
        if (done) continue;
        const char c = s[i++];
        out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return out;
}

// Fixed width, zero-padded on the left; digits beyond the width are dropped, so digits(7, 2) is
// "07" and digits(123, 2) is "23".
std::string digits(std::uint64_t value, int width) {
    std::string s(static_cast<std::size_t>(width), '0');
    for (int i = width - 1; i >= 0; --i, value /= 10) s[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    return s;
}

// EAN-8 and EAN-13 end in a check digit over the others, weights 3 and 1 from the right.
std::string withCheckDigit(std::string body) {
    // The rightmost body digit is weighted 3. For body "1234567", 7·3 + 6 + 5·3 + 4 + 3·3 + 2 +
    // 1·3 = 60, so the check digit is (10 - 0) % 10 = 0 and the result is "12345670".
    int sum = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const int digit = body[body.size() - 1 - i] - '0';
        sum += i % 2 == 0 ? digit * 3 : digit;
    }
    body += static_cast<char>('0' + (10 - sum % 10) % 10);
    return body;
}

// The sign is kept apart from the digits, so -150 becomes "-1.50" and 5 becomes "0.05".
std::string money(long long kurus) {
    const char* sign = kurus < 0 ? "-" : "";
    const long long v = kurus < 0 ? -kurus : kurus;
    return sign + std::to_string(v / 100) + "." + digits(static_cast<std::uint64_t>(v % 100), 2);
}

// Days stop at 28, so every month gives a valid date; hours run from 8 to 21.
std::string dateTime(Draw& d) {
    const long long year = d.between(2008, 2012);
    const long long month = d.between(1, 12);
    const long long day = d.between(1, 28);
    return std::to_string(year) + "-" + digits(month, 2) + "-" + digits(day, 2) + " " + digits(d.between(8, 21), 2) +
           ":" + digits(d.between(0, 59), 2) + ":" + digits(d.between(0, 59), 2);
}

// Thirty-two hex digits from two 64-bit draws, low nibble first, with dashes before digits 8, 12,
// 16 and 20, giving the 8-4-4-4-12 shape.
std::string guid(Draw& d) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string s;
    std::uint64_t bits = d.next();
    for (int i = 0; i < 32; ++i) {
        if (i == 16) bits = d.next();
        if (i == 8 || i == 12 || i == 16 || i == 20) s += '-';
        s += hex[bits & 0xF];
        bits >>= 4;
    }
    return s;
}

// ---------------------------------------------------------------------------------------------
// Products

// A code no other row has: 13-digit EAN in the Turkish range or 8-digit EAN, from a bijection of
// the row number so that uniqueness needs no bookkeeping.
std::string freshBarcode(const Cell& c) {
    // Rows below a million take the 8-digit form 15% of the time. Because 7 and 1,000,000 share no
    // factor, row·7 + 123,457 mod 10^6 is distinct for every row below a million. Likewise 7919
    // and 10^9 share no factor, so the 13-digit form is distinct for every row below 10^9. The two
    // forms differ in length and cannot collide.
    Draw d(c, "barcode-kind");
    if (c.row < 1'000'000 && d.chance(1500)) {
        return withCheckDigit("2" + digits((c.row * 7 + 123'457) % 1'000'000, 6));
    }
    return withCheckDigit("869" + digits((c.row * 7919 + 100'003) % 1'000'000'000, 9));
}

tds::Value productCode(const Cell& c) {
    Cell at = c;
    // About 2% of the rows repeat the code of an earlier row, as a till that re-used codes.
    for (;;) {
        Draw dup(at, "duplicate");
        if (at.row == 0 || !dup.chance(200)) break;
        at.row = dup.below(at.row);
    }
    Draw d(at, "code");
    // NULL, empty and three blanks each take 0.15% of the rows still left.
    if (d.chance(15)) return tds::Value();
    if (d.chance(15)) return text("");
    if (d.chance(15)) return text("   ");
    std::string code = freshBarcode(at);
    // 0.6% of codes get a blank or a tab on one or both sides.
    if (d.chance(60)) {
        static constexpr std::string_view kPads[][2] = {{" ", ""}, {"", "  "}, {" ", " "}, {"\t", ""}};
        const auto& pad = d.pick(kPads);
        code = std::string(pad[0]) + code + std::string(pad[1]);
    }
    return code;
}

// `width` caps the name in characters. 0.1% of names are NULL, 0.15% empty and 0.1% two blanks;
// the rest read as brand, product, optional variant and optional size, and 12% of those are in
// capitals.
tds::Value productName(const Cell& c, std::size_t width) {
    Draw d(c, "name");
    if (d.chance(10)) return tds::Value();
    if (d.chance(15)) return text("");
    if (d.chance(10)) return text("  ");
    std::string name(d.pick(kBrands));
    name += " ";
    name += d.pick(kProducts);
    // A braced list is evaluated left to right, so the variant is always drawn before the size and
    // each row's name stays reproducible.
    for (std::string_view extra : {d.pick(kVariants), d.pick(kSizes)}) {
        if (!extra.empty()) name += " " + std::string(extra);
    }
    if (d.chance(1200)) name = turkishUpper(name);
    return fitChars(std::move(name), width);
}

tds::Value unit(const Cell& c) {
    Draw d(c, "unit");
    return weighted(d, kUnits);
}

// Recomputes the unit from the same purpose, so it agrees with the row's unit column.
bool weighed(const Cell& c) {
    const tds::Value u = unit(c);
    return u && (*u == "KG" || *u == "Kg" || *u == "kg");
}

// Weighed goods are "T" 85% of the time and "t" otherwise; all other goods are "N" 94% of the time
// and empty otherwise.
tds::Value stockType(const Cell& c) {
    Draw d(c, "type");
    if (weighed(c)) return text(d.chance(8500) ? "T" : "t");
    return text(d.chance(9400) ? "N" : "");
}

// The purpose is the column name passed in, so the purchase and sale VAT rates of a row are drawn
// apart.
tds::Value vatRate(const Cell& c, std::string_view which) {
    Draw d(c, which);
    return weighted(d, kVatRates);
}

// Purchase price in kuruş: most goods are cheap, a few are dear.
long long purchaseKurus(const Cell& c) {
    Draw d(c, "purchase");
    switch (d.below(10)) {
        case 0: return d.between(50, 999);
        case 9: return d.between(50'000, 900'000);
        default: return d.between(1'000, 49'999);
    }
}

tds::Value purchasePrice(const Cell& c) {
    Draw d(c, "purchase-null");
    // 0.5% of purchase prices are NULL.
    if (d.chance(50)) return tds::Value();
    return money(purchaseKurus(c));
}

// Sale price n (1 to 5): list 1 is a mark-up on the purchase price, rounded to a price a shop
// would print; the others are mostly unused.
tds::Value salePrice(const Cell& c, int n) {
    Draw d(c, "sale" + std::to_string(n));
    if (d.chance(50)) return tds::Value();
    if (n > 1 && d.chance(7000)) return text("0");
    long long kurus = purchaseKurus(c) * d.between(110, 160) / 100;
    if (d.chance(3000)) kurus = kurus / 100 * 100 + (d.chance(5000) ? 50 : 99);
    if (n > 1) kurus = kurus * (100 - 2 * n) / 100;
    return money(kurus);
}

// 5% NULL, otherwise TL 90% of the time. Every currency column of a table draws with the same
// purpose, so a row's currency columns agree.
tds::Value currency(const Cell& c) {
    Draw d(c, "currency");
    return d.chance(500) ? tds::Value() : text(d.chance(9000) ? "TL" : "USD");
}

// Identity values start at 1 for row 0.
tds::Value productIdentity(const Cell& c) { return std::to_string(c.row + 1); }

// ---------------------------------------------------------------------------------------------
// Accounts

bool supplier(const Cell& c) { return Draw(c, "supplier").chance(2500); }

// 0.2% of codes are NULL and 0.2% empty. 70% take a ledger form whose prefix depends on
// supplier(c), and the others get "C" and six digits; row 41 gives "120.01.00042" or "C000042".
// Rows past 99,999 lose leading digits in the ledger form. 0.4% of codes are padded with one blank
// on each side.
tds::Value accountCode(const Cell& c) {
    Draw d(c, "code");
    if (d.chance(20)) return tds::Value();
    if (d.chance(20)) return text("");
    std::string code = d.chance(7000) ? (supplier(c) ? "320.01." : "120.01.") + digits(c.row + 1, 5)
                                      : "C" + digits(c.row + 1, 6);
    if (d.chance(40)) code = " " + code + " ";
    return code;
}

// Suppliers always get company names; 65% of customers get a person's name instead. 10% of names
// are in capitals, and every name is capped at 70 characters.
tds::Value accountName(const Cell& c) {
    Draw d(c, "name");
    if (d.chance(20)) return tds::Value();
    if (d.chance(20)) return text("");
    std::string name;
    if (!supplier(c) && d.chance(6500)) {
        name = std::string(d.pick(kFirstNames)) + " " + std::string(d.pick(kSurnames));
    } else {
        name = std::string(d.pick(kSurnames)) + " " + std::string(d.pick(kSectors)) + " " + std::string(d.pick(kLegalForms));
    }
    if (d.chance(1000)) name = turkishUpper(name);
    return fitChars(std::move(name), 70);
}

// Both the province and the district columns use this draw, so they agree.
const Province& province(const Cell& c) { return Draw(c, "province").pick(kProvinces); }
// The same purpose drives both the province and the district column, so in 3% of rows both are
// NULL together.
bool noPlace(const Cell& c) { return Draw(c, "place-null").chance(300); }

tds::Value provinceName(const Cell& c) { return noPlace(c) ? tds::Value() : text(province(c).name); }

// The district is chosen among the row's own province's four.
tds::Value districtName(const Cell& c) {
    if (noPlace(c)) return tds::Value();
    const auto& districts = province(c).districts;
    return text(districts[Draw(c, "district").below(districts.size())]);
}

// 5% NULL and 3% empty; half of the rest carry a flat number. Capped at 100 characters.
tds::Value address(const Cell& c) {
    Draw d(c, "address");
    if (d.chance(500)) return tds::Value();
    if (d.chance(300)) return text("");
    std::string a = std::string(d.pick(kNeighbourhoods)) + " Mah. " + std::string(d.pick(kStreets)) + " " +
                    std::string(d.pick(kStreetKinds)) + " No: " + std::to_string(d.between(1, 250));
    if (d.chance(5000)) a += " D: " + std::to_string(d.between(1, 30));
    return fitChars(std::move(a), 100);
}

// One of four formats, for example "(0532) 245 07 88" for case 1; case 0 uses the row's province
// area code.
tds::Value phone(const Cell& c) {
    Draw d(c, "phone");
    if (d.chance(500)) return tds::Value();
    if (d.chance(300)) return text("");
    const std::string mobile = "5" + digits(d.between(30, 59), 2);
    const std::string number = digits(d.between(200, 999), 3);
    const std::string pairs = digits(d.between(0, 99), 2) + " " + digits(d.between(0, 99), 2);
    switch (d.below(4)) {
        case 0: return "0" + std::string(province(c).areaCode) + " " + number + " " + pairs;
        case 1: return "(0" + mobile + ") " + number + " " + pairs;
        case 2: return "0" + mobile + number + digits(d.between(0, 9999), 4);
        default: return "+90 " + mobile + " " + number + " " + pairs;
    }
}

// Debit or credit total in kuruş; some end in exactly half a lira, so that rounding shows.
long long amountKurus(const Cell& c, std::string_view which) {
    Draw d(c, which);
    if (d.chance(1000)) return 0;
    const long long lira = d.chance(500) ? d.between(0, 9) : d.between(10, 250'000);
    switch (d.below(6)) {
        case 0: return lira * 100 + 50;
        case 1: return lira * 100;
        default: return lira * 100 + d.between(0, 99);
    }
}

// A purpose separate from the amount's own, so the NULL draw does not change the amount.
bool amountNull(const Cell& c, std::string_view which) {
    return Draw(c, std::string(which) + "-null").chance(500);
}

// NULL when amountNull holds; otherwise the amount formatted as lira and kuruş.
tds::Value amount(const Cell& c, std::string_view which) {
    return amountNull(c, which) ? tds::Value() : tds::Value(money(amountKurus(c, which)));
}

// Balance on the debit (B) or credit (A) side: what the two totals leave over.
tds::Value balance(const Cell& c, bool debitSide) {
    const long long debit = amountNull(c, "Borc") ? 0 : amountKurus(c, "Borc");
    const long long credit = amountNull(c, "Alacak") ? 0 : amountKurus(c, "Alacak");
    const long long rest = debitSide ? debit - credit : credit - debit;
    return money(std::max(rest, 0LL));
}

// ---------------------------------------------------------------------------------------------
// Columns that no transfer reads: plausible values by kind, with NULLs as old databases have them.

tds::Value filler(const Cell& c, const FieldDef& def) {
    // The purpose is the column name, so each filler column draws independently. 20% NULL. Strings
    // are 40% empty and are otherwise fitted to the field's declared size; Float is a money string
    // of up to 1000.00; Memo is 70% NULL.
    Draw d(c, def.columnName);
    if (d.chance(2000)) return tds::Value();
    switch (def.kind) {
        case FieldKind::String: {
            if (d.chance(4000)) return text("");
            static constexpr std::string_view kWords[] = {"Genel", "Şube", "Özel", "Raf-12", "Depo", "A", "Kırmızı", "İç"};
            return fitChars(std::string(d.pick(kWords)), static_cast<std::size_t>(DeclaredSize(def)));
        }
        case FieldKind::WideString: return text(d.chance(8000) ? "Türkiye" : "Almanya");
        case FieldKind::Integer: return std::to_string(d.between(0, 500));
        case FieldKind::Smallint: return std::to_string(d.between(1, 3));
        case FieldKind::Float: return d.chance(6000) ? text("0") : tds::Value(money(d.between(0, 100'000)));
        case FieldKind::Boolean: return text(d.chance(8000) ? "0" : "1");
        case FieldKind::DateTime: return dateTime(d);
        case FieldKind::Guid: return guid(d);
        case FieldKind::Memo: return d.chance(7000) ? tds::Value() : text(d.pick(kNotes));
    }
    // Reached only for a kind outside the cases above.
    return tds::Value();
}

// ---------------------------------------------------------------------------------------------
// The tables: the binding's declared fields give names and kinds; the list below gives the
// columns whose type or content is not the default of their kind.

using Maker = tds::Value (*)(const Cell&);

struct Special {
    std::string_view column;
    std::string_view type;  // empty: the default type of the field's kind
    Maker make;             // nullptr: filler values
};

// Entries with a type and no maker change only the SQL type; their values still come from filler,
// by the field's kind.
constexpr Special kStokKartSpecials[] = {
    {"StokID",             "int identity", productIdentity},
    {"Kodu",               "",             productCode},
    {"Adi",                "",             [](const Cell& c) { return productName(c, 60); }},
    {"StokTipi",           "",             stockType},
    {"Birim",              "",             unit},
    {"AKdvOran",           "",             [](const Cell& c) { return vatRate(c, "AKdvOran"); }},
    {"SKdvOran",           "",             [](const Cell& c) { return vatRate(c, "SKdvOran"); }},
    {"AFiyat",             "",             purchasePrice},
    {"Fiyat1",             "",             [](const Cell& c) { return salePrice(c, 1); }},
    {"Fiyat2",             "",             [](const Cell& c) { return salePrice(c, 2); }},
    {"Fiyat3",             "",             [](const Cell& c) { return salePrice(c, 3); }},
    {"Fiyat4",             "",             [](const Cell& c) { return salePrice(c, 4); }},
    {"Fiyat5",             "",             [](const Cell& c) { return salePrice(c, 5); }},
    {"APara",              "",             currency},
    {"Para1",              "",             currency},
    {"DevirTutar",         "money",        nullptr},
    {"KalanMalToplam",     "money",        nullptr},
    {"SatilanMalMaliyeti", "money",        nullptr},
    {"ToplamAlisTutar",    "money",        nullptr},
    {"ToplamSatisTutar",   "money",        nullptr},
    {"UlkeAdi",            "",             [](const Cell&) { return text("Türkiye"); }},
};

// The balances follow the row's debit and credit totals, and the buyer or seller mark and the card
// type follow supplier(c).
constexpr Special kKartSpecials[] = {
    {"Kartid",      "int identity", productIdentity},
    {"AliciSatici", "",             [](const Cell& c) { return text(supplier(c) ? "S" : "A"); }},
    {"KartTipi",    "",             [](const Cell& c) { return text(supplier(c) ? "Tedarikçi" : "Müşteri"); }},
    {"Kodu",        "",             accountCode},
    {"Adi",         "",             accountName},
    {"Borc",        "",             [](const Cell& c) { return amount(c, "Borc"); }},
    {"Alacak",      "",             [](const Cell& c) { return amount(c, "Alacak"); }},
    {"BBakiye",     "money",        [](const Cell& c) { return balance(c, true); }},
    {"ABakiye",     "money",        [](const Cell& c) { return balance(c, false); }},
    {"Adresi",      "",             address},
    {"il",          "",             provinceName},
    {"ilce",        "",             districtName},
    {"Tel1",        "",             phone},
    {"RiskLimiti",  "money",        nullptr},
    {"ParaBirimi",  "",             currency},
    {"Görevi",      "",             [](const Cell& c) { return text(Draw(c, "title").pick(kTitles)); }},
};

// TERAZI_ON_EK and BirimEvrenselKod follow weighed(c), so they agree with the row's BIRIM.
constexpr Special kStokKartWebSpecials[] = {
    {"STOK_TIPI",        "", stockType},
    {"TERAZI_ON_EK",     "", [](const Cell& c) { return text(weighed(c) ? "27" : ""); }},
    {"STOK_BARKOD",      "", productCode},
    {"STOK_KOD",         "", [](const Cell& c) { return tds::Value("STK" + digits(c.row + 1, 6)); }},
    {"STOK_AD",          "", [](const Cell& c) { return productName(c, 70); }},
    {"BIRIM",            "", unit},
    {"ALIS_KDV_ORAN",    "", [](const Cell& c) { return vatRate(c, "AKdvOran"); }},
    {"SATIS_KDV_ORAN",   "", [](const Cell& c) { return vatRate(c, "SKdvOran"); }},
    {"SATIS_FIYAT_1",    "", [](const Cell& c) { return salePrice(c, 1); }},
    {"SATIS_FIYAT_2",    "", [](const Cell& c) { return salePrice(c, 2); }},
    {"SATIS_FIYAT_3",    "", [](const Cell& c) { return salePrice(c, 3); }},
    {"SATIS_FIYAT_4",    "", [](const Cell& c) { return salePrice(c, 4); }},
    {"SATIS_FIYAT_5",    "", [](const Cell& c) { return salePrice(c, 5); }},
    {"ALIS_FIYAT",       "", purchasePrice},
    {"MENSEI",           "", [](const Cell& c) { return text(Draw(c, "origin").chance(9000) ? "TÜRKİYE" : "İTALYA"); }},
    {"BirimEvrenselKod", "", [](const Cell& c) { return text(weighed(c) ? "KGM" : "C62"); }},
};

struct TableDef {
    std::string_view database;
    const BindingDef& binding;
    std::span<const Special> specials;
};

// Indexed by the enum's value, so the rows must stay in the order of SampleTable's values.
const TableDef& tableDef(SampleTable table) {
    static const TableDef kTables[] = {
        {kDatabase2008, bindings::kSKart, kStokKartSpecials},
        {kDatabase2008, bindings::kKart, kKartSpecials},
        {kDatabaseWeb, bindings::kStokKart, kStokKartWebSpecials},
    };
    return kTables[static_cast<std::size_t>(table)];
}

// Linear search. A column without an entry gets its default type and filler values; an entry that
// names no field is never used.
const Special* findSpecial(const TableDef& def, std::string_view column) {
    for (const Special& s : def.specials) {
        if (s.column == column) return &s;
    }
    return nullptr;
}

// What makes the cells of one column.
struct ColumnMaker {
    const FieldDef* def;
    Maker make;
    tds::Value operator()(const Cell& c) const { return make ? make(c) : filler(c, *def); }
};

// One maker per field, in field order, which is the order SampleColumns uses, so column index c
// means the same column in both.
std::vector<ColumnMaker> makers(SampleTable table) {
    const TableDef& def = tableDef(table);
    std::vector<ColumnMaker> out;
    for (const FieldDef& field : def.binding.fields) {
        const Special* special = findSpecial(def, field.columnName);
        out.push_back({&field, special ? special->make : nullptr});
    }
    return out;
}

// A fixture text cell: numbers bare, text always quoted so that blanks, empty text and "NULL" survive.
void writeCell(std::ostream& out, const tds::Value& value, bool isText) {
    if (!value) {
        out << "NULL";
        return;
    }
    if (!isText) {
        out << *value;
        return;
    }
    out << '"';
    for (char ch : *value) {
        const auto c = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') out << '\\' << ch;
        else if (ch == '\t') out << "\\t";
        else if (ch == '\n') out << "\\n";
        else if (ch == '\r') out << "\\r";
        else if (c < 0x20 || c == 0x7F) {
            char escape[16];
            std::snprintf(escape, sizeof escape, "\\u{%X}", c);
            out << escape;
        } else out << ch;
    }
    out << '"';
}

// Only these types are quoted by writeCell; numbers and every other type are written bare.
bool isTextType(const tds::ColumnType& type) {
    switch (type.kind) {
        case tds::SqlType::VarChar:
        case tds::SqlType::Char:
        case tds::SqlType::NVarChar:
        case tds::SqlType::NChar:
        case tds::SqlType::Text:
        case tds::SqlType::NText: return true;
        default: return false;
    }
}

}  // namespace

std::string_view SampleDatabaseName(SampleTable table) { return tableDef(table).database; }
std::string_view SampleTableName(SampleTable table) { return tableDef(table).binding.table; }

// Kart takes the account count; the two product tables take the product count.
std::size_t SampleRowCount(SampleTable table, const SampleOptions& options) {
    return table == SampleTable::Kart ? options.accounts : options.products;
}

// The type comes from a non-empty Special entry if there is one, otherwise from
// DefaultSqlServerType.
std::vector<tds::Column> SampleColumns(SampleTable table) {
    const TableDef& def = tableDef(table);
    std::vector<tds::Column> columns;
    for (const FieldDef& field : def.binding.fields) {
        const Special* special = findSpecial(def, field.columnName);
        const std::string type = special && !special->type.empty() ? std::string(special->type) : DefaultSqlServerType(field);
        columns.emplace_back(std::string(field.columnName), type);
    }
    return columns;
}

// Builds every maker of the table on each call and matches the column by name; an unknown column
// throws std::out_of_range.
tds::Value SampleValue(SampleTable table, const SampleOptions& options, std::size_t row, std::string_view column) {
    for (const ColumnMaker& maker : makers(table)) {
        if (maker.def->columnName == column) return maker(Cell{options.seed, table, row});
    }
    throw std::out_of_range("table " + std::string(SampleTableName(table)) + " has no column " + std::string(column));
}

tds::CellGenerator SampleCells(SampleTable table, const SampleOptions& options) {
    // The makers are captured by value; a column index past the end throws from at().
    return [table, seed = options.seed, columns = makers(table)](std::size_t row, std::size_t column) {
        return columns.at(column)(Cell{seed, table, row});
    };
}

tds::Table& AddSampleTable(tds::Database& database, SampleTable table, const SampleOptions& options,
                           RowStorage storage) {
    tds::Table& added = database.addTable(std::string(SampleTableName(table)), SampleColumns(table));
    const std::size_t rows = SampleRowCount(table, options);
    // Generated storage passes the row count and the cell generator to generateRows instead of
    // adding rows here.
    if (storage == RowStorage::Generated) {
        added.generateRows(rows, SampleCells(table, options));
        return added;
    }
    const tds::CellGenerator cells = SampleCells(table, options);
    const std::size_t columnCount = added.columns().size();
    // One buffer is refilled for every row before addRow.
    tds::Row values(columnCount);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < columnCount; ++c) values[c] = cells(r, c);
        added.addRow(values);
    }
    return added;
}

tds::Fixture SampleFixture(const SampleOptions& options, RowStorage storage) {
    tds::Fixture fixture;
    for (SampleTable table : kSampleTables) {
        const std::string_view name = SampleDatabaseName(table);
        // A database is created the first time a table of it comes up in kSampleTables.
        tds::Database* database = fixture.findDatabase(name);
        if (!database) database = &fixture.addDatabase(std::string(name));
        AddSampleTable(*database, table, options, storage);
    }
    return fixture;
}

void WriteSampleFixture(std::ostream& out, const SampleOptions& options) {
    out << "# Point-of-sale sample data: seed " << options.seed << ", " << options.products << " products, "
        << options.accounts << " accounts.\n";
    std::string_view database;
    for (SampleTable table : kSampleTables) {
        // A "database" line is written only when the name changes, so tables of one database must
        // be adjacent in kSampleTables, or the line appears again.
        if (SampleDatabaseName(table) != database) {
            database = SampleDatabaseName(table);
            out << "\ndatabase " << database << "\n";
        }
        out << "\ntable " << SampleTableName(table) << "\n";
        const std::vector<tds::Column> columns = SampleColumns(table);
        for (const tds::Column& column : columns) out << "column " << column.name << " " << column.type.toString() << "\n";
        const tds::CellGenerator cells = SampleCells(table, options);
        const std::size_t rows = SampleRowCount(table, options);
        for (std::size_t r = 0; r < rows; ++r) {
            out << "row ";
            for (std::size_t c = 0; c < columns.size(); ++c) {
                if (c > 0) out << " | ";
                writeCell(out, cells(r, c), isTextType(columns[c].type));
            }
            out << "\n";
        }
    }
}

// The declared size goes into the text types only, so a String field of size 30 gives
// "varchar(30)". Kinds outside the switch fall back to varchar(20).
std::string DefaultSqlServerType(const FieldDef& def) {
    const std::string size = std::to_string(DeclaredSize(def));
    switch (def.kind) {
        case FieldKind::String: return "varchar(" + size + ")";
        case FieldKind::WideString: return "nvarchar(" + size + ")";
        case FieldKind::Integer: return "int";
        case FieldKind::Smallint: return "smallint";
        case FieldKind::Float: return "float";
        case FieldKind::Boolean: return "bit";
        case FieldKind::DateTime: return "datetime";
        case FieldKind::Guid: return "uniqueidentifier";
        case FieldKind::Memo: return "text";
    }
    return "varchar(20)";
}

}  // namespace korvalo::sample
