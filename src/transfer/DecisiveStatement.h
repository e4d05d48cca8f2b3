#pragma once

#include "transfer/RunSummary.h"
#include "transfer/TargetWriter.h"

#include <string>

namespace korvalo {

// The one statement that makes a run's change visible at once (a merge's COMMIT, an atomic run's
// RENAME). From the moment it is sent until its answer comes, whether the server carried it out is
// not known; once the answer is lost with the link, only a new link can tell, and where that new
// link cannot, the outcome stays unknown and says why.
class DecisiveStatement {
public:
    explicit DecisiveStatement(SentStatement name) : name_(std::move(name)) {}

    // Just before it goes to the server.
    void Sending() { sent_ = true; }
    // Its answer came: carried out.
    void Answered() { answered_ = true; }
    // The server answered with a refusal, or it was never sent after all: not carried out.
    void Refused() { refused_ = true; }
    // Sent, and neither answered nor refused nor looked at yet: a new link should look.
    bool Unanswered() const { return sent_ && !answered_ && !refused_ && !looked_; }
    // What a new link found, for an unanswered statement; or why it could not tell.
    void Found(bool carriedOut);
    void NotFound(std::string why);

    // Changed once carried out (answered, or found so); Unchanged when never sent, refused or
    // found not carried out; Unknown while unanswered.
    TableChange Outcome() const;
    // For a failure's box, in the program's language: how a new link found it, if one had to look,
    // then `changed` or the sentence for an untouched table; or why the outcome is unknown.
    std::string State(const std::string& table, const std::string& changed) const;

private:
    SentStatement name_;
    bool sent_ = false;
    bool answered_ = false;
    bool refused_ = false;
    bool looked_ = false;
    bool carriedOut_ = false;  // what the look found
    std::string why_;          // why no look could tell
};

}  // namespace korvalo
