/*
 * Defines the fixed table of transfer commands and finds them by name. Each entry points at a rule
 * object defined above it in this file, so the rules exist before the table refers to them. Lookup
 * is a linear, case-sensitive match on the command word.
 */
#include "transfer/TransferCommands.h"

#include "transfer/AccountRule.h"
#include "transfer/ProductRule.h"

#include <stdexcept>

namespace korvalo {

namespace {

// Built once at namespace scope; the table below keeps their addresses for the whole program.
const ProductRule kWebProductRule(kWebEditionProducts);
const ProductRule k2008ProductRule(k2008EditionProducts);
const AccountRule kExactAccountRule(kExactAmounts);
const AccountRule kWholeAccountRule(kWholeAmounts);

const CommandDef kCommands[] = {
    // name               caption                 panes  clearing                    source             target               rule               guarded closing               code        name
    {"products-web",      "Dweb Stok Aktar",      false, bindings::kClearUrunler,  bindings::kStokKart, bindings::kUrunler,  &kWebProductRule,   true,  "Bitti",              "barkod",   "urun_adi"},
    {"products-2008",     "D2008  Stok Aktar",    true,  bindings::kClearUrunler,  bindings::kSKart,    bindings::kUrunler,  &k2008ProductRule,  true,  "İşlem tamamlandı!",  "barkod",   "urun_adi"},
    {"accounts",          "D2008Cari aktar",      false, bindings::kClearCariKart, bindings::kKart,     bindings::kCariKart, &kExactAccountRule, false, "Bitti",              "cari_kod", "cari_adi"},
    {"accounts-rounded",  "cari aktar yuvarla ",  false, bindings::kClearCariKart, bindings::kKart,     bindings::kCariKart, &kWholeAccountRule, false, "Bitti",              "cari_kod", "cari_adi"},
};

}  // namespace

// In table order, as the entries are listed below.
std::span<const CommandDef> Commands() { return kCommands; }

// Exact comparison, so "Accounts" finds nothing.
const CommandDef* FindCommand(std::string_view name) {
    for (const CommandDef& command : kCommands) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

const CommandDef& CommandNamed(std::string_view name) {
    if (const CommandDef* command = FindCommand(name)) return *command;
    // An unknown name is a program fault here, unlike FindCommand's nullptr.
    throw std::logic_error("no transfer command is named " + std::string(name));
}

}  // namespace korvalo
