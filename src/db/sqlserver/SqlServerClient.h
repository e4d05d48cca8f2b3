#pragma once

#include "db/Client.h"

#include <string>
#include <string_view>

namespace korvalo {

// SQL Server through unixODBC and the FreeTDS driver (options.odbcDriver: a driver name from
// odbcinst.ini or the driver library's absolute path). Statement texts are UTF-8 and go to the
// server as UTF-16; 8-bit column values arrive in the ANSI code page, converted by the driver.
// Only forward-only direct execution: Select takes no parameters, Insert and Keys are refused.
std::unique_ptr<Client> MakeSqlServerClient(const ClientOptions& options);

// The ODBC connection string a login uses, with every value braced where it could end the value
// early (";", braces, blanks). Exposed for tests; it holds the password, so never show it.
std::string SqlServerConnectionString(const ClientOptions& options, const LoginParams& params);

}  // namespace korvalo
