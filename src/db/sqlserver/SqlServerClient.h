#pragma once

#include "db/Client.h"

#include <string>
#include <string_view>

namespace korvalo {

// SQL Server through ODBC (options.odbcDriver: a driver's name as the driver manager lists it, or
// on Linux the driver library's absolute path): FreeTDS, or one of Microsoft's drivers, each
// spoken to in its own keywords (OdbcDriver.h). Statement texts are UTF-8 and go to the
// server as UTF-16; 8-bit column values arrive in the ANSI code page, converted by the driver.
// Only forward-only direct execution: Select takes no parameters, Insert and Keys are refused.
std::unique_ptr<Client> MakeSqlServerClient(const ClientOptions& options);

// The ODBC connection string a login uses, in the keywords of the family the driver's name shows
// (FreeTDS's when it shows none), with every value braced where it could end the value early (";",
// braces, blanks). Exposed for tests; it holds the password, so never show it.
std::string SqlServerConnectionString(const ClientOptions& options, const LoginParams& params);

}  // namespace korvalo
