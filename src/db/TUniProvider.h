#pragma once

#include <string_view>

namespace korvalo {

// Provider components: each makes the client of one kind of server available to connections
// under its name. They hold no settings of their own.
struct TSQLServerUniProvider {
    static constexpr std::string_view ProviderName = "SQL Server";
};

struct TMySQLUniProvider {
    static constexpr std::string_view ProviderName = "MySQL";
};

}  // namespace korvalo
