#pragma once

#include "transfer/RunSummary.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace korvalo {

class Exception;
class TUniTable;

// The product or account a row stands for, as a person looks it up: its code and name as the row
// was sent (UTF-8); empty when not known.
struct RowName {
    std::string code, name;
};

// Of a row the target binding holds.
RowName HeldRowName(TUniTable& target, std::size_t row, std::string_view codeColumn, std::string_view nameColumn);
// Of the binding's new row while it is being inserted; empty when none is.
RowName NewRowName(TUniTable& target, std::string_view codeColumn, std::string_view nameColumn);

// A refused row for the summary: its code and name, and the refusal's own text.
Refusal RefusalOf(const Exception& e, const RowName& row);
// Its lower-pane entry: the two lines the window has always shown, the exception's class and its
// message, the message followed by the row's code and name in the program's language.
std::string RefusalEntry(const Exception& e, const RowName& row);

}  // namespace korvalo
