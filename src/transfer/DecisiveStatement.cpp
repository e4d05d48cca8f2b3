/*
 * Turns the statement's flags into its outcome and its failure-box text, and keeps only the first
 * report a new link makes.
 */
#include "transfer/DecisiveStatement.h"

namespace korvalo {

void DecisiveStatement::Found(bool carriedOut) {
    // After a look, an answer or a refusal, Unanswered is false, so a later call changes nothing;
    // NotFound leaves looked_ unset, so a Found may still follow it.
    if (!Unanswered()) return;
    looked_ = true;
    carriedOut_ = carriedOut;
}

void DecisiveStatement::NotFound(std::string why) {
    if (Unanswered()) why_ = std::move(why);
}

TableChange DecisiveStatement::Outcome() const {
    if (answered_) return TableChange::Changed;
    if (!sent_ || refused_) return TableChange::Unchanged;
    if (looked_) return carriedOut_ ? TableChange::Changed : TableChange::Unchanged;
    return TableChange::Unknown;
}

std::string DecisiveStatement::State(const std::string& table, const std::string& changed) const {
    const TableChange outcome = Outcome();
    if (outcome == TableChange::Unknown) return UnknownTableState(table, name_, why_);
    const std::string looked = looked_ ? LookedOnNewLink(name_) + " " : std::string();
    return looked + (outcome == TableChange::Changed ? changed : UnchangedTableState(table));
}

}  // namespace korvalo
