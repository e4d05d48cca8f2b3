#pragma once

#include "bindings/Bindings.h"
#include "transfer/RecordRule.h"

#include <span>
#include <string_view>

namespace korvalo {

// One of the four transfer commands, as the window's buttons and korvalo-transfer both know it.
struct CommandDef {
    std::string_view name;             // korvalo-transfer's word for it
    std::string_view caption;          // its button's caption
    bool clearsPanes;                  // both panes emptied before anything else
    std::string_view clearingStatement;
    const bindings::BindingDef& source;
    const bindings::BindingDef& target;
    const RecordRule* rule;
    bool guarded;                      // a refused row is logged and the run goes on
    std::string_view closingMessage;   // UTF-8
    std::string_view codeColumn;       // the target column that identifies a row to a person
    std::string_view nameColumn;       // the target column that names it
};

// Left to right as the command line lists them: "Dweb Stok Aktar", "D2008  Stok Aktar",
// "D2008Cari aktar", "cari aktar yuvarla ".
std::span<const CommandDef> Commands();
const CommandDef& CommandNamed(std::string_view name);  // name must be one of Commands()
const CommandDef* FindCommand(std::string_view name);    // nullptr when no command has that name

}  // namespace korvalo
