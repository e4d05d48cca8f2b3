/*
 * Renders each binding's field table as text and compares it with a golden file, so a change to a
 * table must also be made in that file. describe writes a header line naming the binding, its
 * table and its field count, then one line per field built from kindName and flagsText. The golden
 * reader groups the file's lines under their latest "[name]" header, so both sides must format
 * identically. The other tests check that component names are the binding name plus the column,
 * and check DeclaredSize's defaults.
 */
#include "bindings/Bindings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace korvalo::bindings {
namespace {

std::string kindName(FieldKind kind) {
    switch (kind) {
        case FieldKind::String: return "String";
        case FieldKind::WideString: return "WideString";
        case FieldKind::Integer: return "Integer";
        case FieldKind::Smallint: return "Smallint";
        case FieldKind::Float: return "Float";
        case FieldKind::Boolean: return "Boolean";
        case FieldKind::DateTime: return "DateTime";
        case FieldKind::Guid: return "Guid";
        case FieldKind::Memo: return "Memo";
    }
    // Reached only when kind holds a value outside the listed enumerators.
    return "?";
}

std::string flagsText(const FieldFlags& f) {
    std::vector<std::string> parts;
    if (f.required) parts.push_back("required");
    if (f.readOnly) parts.push_back("read-only");
    if (f.fixedLength) parts.push_back("fixed-length");
    // No flags gives "-". Required plus fixedLength gives "required,fixed-length".
    if (parts.empty()) return "-";
    std::string out = parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) out += "," + parts[i];
    return out;
}

std::string describe(const BindingDef& binding) {
    std::ostringstream out;
    out << "[" << binding.name << "] table=" << binding.table << " fields=" << binding.fields.size() << "\n";
    for (const FieldDef& f : binding.fields) {
        out << f.componentName << " " << f.columnName << " " << kindName(f.kind) << " "
            << (f.size ? std::to_string(f.size) : "-") << " " << flagsText(f.flags) << "\n";
    }
    return out.str();
}

// The golden list is kept apart from the tables, in another form, so that an edit of one that
// the other does not share shows here line by line.
TEST(FieldTables, EveryBindingMatchesItsGoldenList) {
    std::ifstream golden(GOLDEN_FIELDS);
    ASSERT_TRUE(golden) << GOLDEN_FIELDS;
    std::map<std::string, std::string> expected;
    std::string line, current;
    while (std::getline(golden, line)) {
        // A header "[SKart] table=..." sets current to "SKart" and is itself appended, matching
        // describe's first line. Lines before any header collect under the empty key.
        if (line.rfind("[", 0) == 0) current = line.substr(1, line.find(']') - 1);
        expected[current] += line + "\n";
    }
    for (const BindingDef* binding : {&kStokKart, &kSKart, &kKart, &kUrunler, &kCariKart}) {
        SCOPED_TRACE(std::string(binding->name));
        // A binding missing from the file compares against an empty string, because operator[]
        // inserts it.
        EXPECT_EQ(describe(*binding), expected[std::string(binding->name)]);
    }
}

TEST(FieldTables, ComponentNamesAreBindingNameAndColumn) {
    for (const BindingDef* binding : {&kStokKart, &kSKart, &kKart, &kUrunler, &kCariKart}) {
        for (const FieldDef& f : binding->fields) {
            EXPECT_EQ(std::string(f.componentName), std::string(binding->name) + std::string(f.columnName));
        }
    }
}

TEST(FieldTables, UnsizedTextTakesItsKindsDefault) {
    // A String field of size 0 declares 20, while the AFiyat field below declares 0.
    EXPECT_EQ(DeclaredSize({"x", "x", FieldKind::String, 0, {}}), 20);
    EXPECT_EQ(DeclaredSize(kSKartFields[FieldIndex(kSKartFields, "Stokid1")]), 38);
    EXPECT_EQ(DeclaredSize(kSKartFields[FieldIndex(kSKartFields, "Adi")]), 60);
    EXPECT_EQ(DeclaredSize(kSKartFields[FieldIndex(kSKartFields, "AFiyat")]), 0);
}

}  // namespace
}  // namespace korvalo::bindings
