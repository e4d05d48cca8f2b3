#pragma once

#include "transfer/RecordRule.h"

namespace korvalo {

// How the two account commands differ.
struct AccountAmounts {
    bool trimmed;        // code and name trimmed ("D2008Cari aktar") or as read ("cari aktar yuvarla ")
    bool wholeNumbers;   // totals rounded half to even, balance the difference of the rounded totals
};

inline constexpr AccountAmounts kExactAmounts{.trimmed = true, .wholeNumbers = false};
inline constexpr AccountAmounts kWholeAmounts{.trimmed = false, .wholeNumbers = true};

// An account card of Kart becomes one cari_kart row; there is no duplicate test.
class AccountRule final : public RecordRule {
public:
    explicit AccountRule(const AccountAmounts& amounts) : amounts_(amounts) {}
    std::optional<Assignments> Build(const SourceRow& row) const override;
    std::vector<std::size_t> SourceFields() const override;

private:
    AccountAmounts amounts_;
};

// Borc − Alacak formed with a 64-bit significand and rounded once to double; exactly +0.0 when
// the totals are equal.
double ExactBalance(double debit, double credit);

}  // namespace korvalo
