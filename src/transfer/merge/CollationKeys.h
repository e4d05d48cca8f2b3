#pragma once

#include "dataset/Value.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvalo {

class TUniConnection;
struct CatalogueColumn;

// The keys a column's collation compares texts by, as the server itself computes them
// (WEIGHT_STRING), so that no collation is re-implemented here: two texts are equal to the server,
// as its `=` compares them in that column, exactly when their keys are equal. Trailing blanks are
// ignored by a PAD SPACE collation and kept by a NO PAD one, because every text is weighed as if
// padded with blanks to one length, which is how the server defines the two.
class CollationKeys {
public:
    // The column's character set and collation as the catalogue names them; a column without a
    // collation (binary text) compares bytes. Nothing is asked of the server before Of.
    CollationKeys(TUniConnection& connection, const CatalogueColumn& column);

    // Whether the keys are the texts' own bytes: no server is asked.
    bool Bytes() const { return collation_.empty(); }

    // The keys of the texts (8-bit or wide text), comparable with each other and not with the
    // keys of another call. Read-only SELECTs with the texts as bound values, a few hundred texts
    // each. Throws Exception when the server does not know the column's collation by that name.
    std::vector<std::string> Of(std::span<const Value> texts);

private:
    void validate();

    TUniConnection& connection_;
    std::string characterSet_;
    std::string collation_;
    bool validated_ = false;
};

}  // namespace korvalo
