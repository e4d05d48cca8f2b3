#pragma once

// What MariaDbServer.cpp shares with the platform's way of starting a server.

#include <string>
#include <string_view>

namespace korvalo::test {

// mysql_library_init, once per process.
void initClientLibrary();
// Text as a quoted SQL string literal.
std::string sqlString(std::string_view text);

}  // namespace korvalo::test
