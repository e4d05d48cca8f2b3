#pragma once

#include "dataset/FieldKinds.h"

#include <cstdint>
#include <string_view>

namespace korvalo {

struct FieldFlags {
    bool required = false;     // must hold a value when a new row is posted
    bool readOnly = false;     // never assigned; also keeps its declared size at open
    bool fixedLength = false;  // recorded with the declaration; nothing depends on it
};

inline constexpr FieldFlags kRequired{true, false, false};
inline constexpr FieldFlags kRequiredReadOnly{true, true, false};
inline constexpr FieldFlags kFixedLength{false, false, true};

// One declared field of a table binding.
struct FieldDef {
    std::string_view componentName;  // binding name followed by the column name
    std::string_view columnName;     // UTF-8
    FieldKind kind;
    std::int32_t size;               // text kinds only; 0: the default
    FieldFlags flags;
};

// 8-bit text declared without a size is 20 bytes wide; GUIDs are always 38 characters.
constexpr std::int32_t DeclaredSize(const FieldDef& def) {
    if (def.kind == FieldKind::Guid) return 38;
    if (def.kind == FieldKind::String && def.size == 0) return 20;
    return IsTextKind(def.kind) ? def.size : 0;
}

}  // namespace korvalo
