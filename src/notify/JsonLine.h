#pragma once

#include "base/JsonText.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korvalo {

// One line of the run history read back: the top-level members of a JSON object. Strings come
// unescaped; numbers, true, false and null as written; an object or array inside as its JSON text.
class JsonLine {
public:
    // nullopt when the line is not one JSON object (a line cut short by a full disk, say).
    static std::optional<JsonLine> Parse(std::string_view line);

    bool Has(const std::string& key) const { return members_.count(key) != 0; }
    // The member's value; empty when it is missing.
    std::string Text(const std::string& key) const;
    // A count; 0 when missing or not a whole number.
    long long Number(const std::string& key) const;

private:
    std::map<std::string, std::string> members_;
};

}  // namespace korvalo
