/*
 * Turns one account card read from the source into the assignments of one target row, reading only
 * the eight source fields listed in kRead. SourceFields tells the reader which fields to fetch,
 * and Build then reads them by the same positions. amounts_ chooses whether code and name are
 * trimmed and whether the totals are read as whole numbers or as doubles.
 */
#include "transfer/AccountRule.h"

#include "bindings/Bindings.h"

namespace korvalo {

namespace {

using bindings::FieldIndex;
using bindings::kCariKartFields;
using bindings::kKartFields;

// consteval, so each column name is looked up at compile time and kRead holds plain indices.
consteval std::size_t source(std::string_view column) { return FieldIndex(kKartFields, column); }
consteval std::size_t target(std::string_view column) { return FieldIndex(kCariKartFields, column); }

// What the rule reads of an account card, one entry a field; the source is read with just these.
enum Read : std::size_t { Code, Name, Address, City, District, Phone, Debit, Credit };
constexpr std::size_t kRead[] = {
    source("Kodu"), source("Adi"), source("Adresi"), source("il"),
    source("ilce"), source("Tel1"), source("Borc"),  source("Alacak"),
};
// Keeps the table in step with the Read enum that indexes it.
static_assert(std::size(kRead) == Credit + 1);

// Exact for every whole number below 2^53, which covers any total a shop keeps.
double asDouble(std::int64_t value) { return static_cast<double>(value); }

}  // namespace

double ExactBalance(double debit, double credit) {
    const long double difference = static_cast<long double>(debit) - static_cast<long double>(credit);
    // Opposite-signed zeros give -0.0, for example -0.0 minus +0.0; that compares equal to 0, so
    // +0.0 is returned instead.
    if (difference == 0) return 0.0;
    return static_cast<double>(difference);
}

std::vector<std::size_t> AccountRule::SourceFields() const { return {std::begin(kRead), std::end(kRead)}; }

std::optional<Assignments> AccountRule::Build(const SourceRow& row) const {
    const AnsiString code = row.Ansi(kRead[Code]);
    const WideString trimmedCode = Trim(AnsiToWide(code));
    // A card whose code or name is blank after trimming yields no row, whichever trimming mode is
    // set.
    if (trimmedCode.empty()) return std::nullopt;
    const WideString name = row.Wide(kRead[Name]);
    const WideString trimmedName = Trim(name);
    if (trimmedName.empty()) return std::nullopt;

    Assignments a;
    a.reserve(10);
    a.push_back({target("firma_id"), std::int64_t{1}});
    // Texts the source read stopped at a NUL byte count as cut.
    a.push_back({target("cari_kod"), amounts_.trimmed ? WideToAnsi(trimmedCode) : code, row.AnsiCut(kRead[Code])});
    // The name goes through WideToAnsi in both modes; only the code keeps the source bytes as read
    // when not trimmed.
    a.push_back({target("cari_adi"), WideToAnsi(amounts_.trimmed ? trimmedName : name)});
    a.push_back({target("address"), row.Ansi(kRead[Address]), row.AnsiCut(kRead[Address])});
    a.push_back({target("il"), row.Ansi(kRead[City]), row.AnsiCut(kRead[City])});
    a.push_back({target("ilce"), row.Ansi(kRead[District]), row.AnsiCut(kRead[District])});
    a.push_back({target("telefon"), row.Ansi(kRead[Phone]), row.AnsiCut(kRead[Phone])});
    if (amounts_.wholeNumbers) {
        // Widened to 64 bits, so no total is refused, clamped or wrapped.
        const std::int64_t debit = row.Integer(kRead[Debit]);
        const std::int64_t credit = row.Integer(kRead[Credit]);
        std::int64_t balance = 0;
        // If debit minus credit overflows 64 bits, the balance is formed in long double rather
        // than from the wrapped result.
        const bool overflow = __builtin_sub_overflow(debit, credit, &balance);
        a.push_back({target("borc"), asDouble(debit)});
        a.push_back({target("alacak"), asDouble(credit)});
        a.push_back({target("bakiye"), overflow ? static_cast<double>(static_cast<long double>(debit) - credit)
                                                : asDouble(balance)});
    } else {
        const double debit = row.Float(kRead[Debit]);
        const double credit = row.Float(kRead[Credit]);
        a.push_back({target("borc"), debit});
        a.push_back({target("alacak"), credit});
        a.push_back({target("bakiye"), ExactBalance(debit, credit)});
    }
    return a;
}

}  // namespace korvalo
