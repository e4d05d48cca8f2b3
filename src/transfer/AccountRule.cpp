#include "transfer/AccountRule.h"

#include "bindings/Bindings.h"

namespace korvalo {

namespace {

using bindings::FieldIndex;
using bindings::kCariKartFields;
using bindings::kKartFields;

consteval std::size_t source(std::string_view column) { return FieldIndex(kKartFields, column); }
consteval std::size_t target(std::string_view column) { return FieldIndex(kCariKartFields, column); }

// Exact for every whole number below 2^53, which covers any total a shop keeps.
double asDouble(std::int64_t value) { return static_cast<double>(value); }

}  // namespace

double ExactBalance(double debit, double credit) {
    const long double difference = static_cast<long double>(debit) - static_cast<long double>(credit);
    if (difference == 0) return 0.0;
    return static_cast<double>(difference);
}

std::optional<Assignments> AccountRule::Build(const SourceRow& row) const {
    const AnsiString code = row.Ansi(source("Kodu"));
    const WideString trimmedCode = Trim(AnsiToWide(code));
    if (trimmedCode.empty()) return std::nullopt;
    const WideString name = row.Wide(source("Adi"));
    const WideString trimmedName = Trim(name);
    if (trimmedName.empty()) return std::nullopt;

    Assignments a;
    a.reserve(10);
    a.push_back({target("firma_id"), std::int64_t{1}});
    // Texts the source read stopped at a NUL byte count as cut.
    a.push_back({target("cari_kod"), amounts_.trimmed ? WideToAnsi(trimmedCode) : code, row.AnsiCut(source("Kodu"))});
    a.push_back({target("cari_adi"), WideToAnsi(amounts_.trimmed ? trimmedName : name)});
    a.push_back({target("address"), row.Ansi(source("Adresi")), row.AnsiCut(source("Adresi"))});
    a.push_back({target("il"), row.Ansi(source("il")), row.AnsiCut(source("il"))});
    a.push_back({target("ilce"), row.Ansi(source("ilce")), row.AnsiCut(source("ilce"))});
    a.push_back({target("telefon"), row.Ansi(source("Tel1")), row.AnsiCut(source("Tel1"))});
    if (amounts_.wholeNumbers) {
        // Widened to 64 bits, so no total is refused, clamped or wrapped.
        const std::int64_t debit = row.Integer(source("Borc"));
        const std::int64_t credit = row.Integer(source("Alacak"));
        std::int64_t balance = 0;
        const bool overflow = __builtin_sub_overflow(debit, credit, &balance);
        a.push_back({target("borc"), asDouble(debit)});
        a.push_back({target("alacak"), asDouble(credit)});
        a.push_back({target("bakiye"), overflow ? static_cast<double>(static_cast<long double>(debit) - credit)
                                                : asDouble(balance)});
    } else {
        const double debit = row.Float(source("Borc"));
        const double credit = row.Float(source("Alacak"));
        a.push_back({target("borc"), debit});
        a.push_back({target("alacak"), credit});
        a.push_back({target("bakiye"), ExactBalance(debit, credit)});
    }
    return a;
}

}  // namespace korvalo
