#pragma once

#include "db/Client.h"
#include "db/EUniError.h"

#include <string>

namespace korvalo {

// MySQL and MariaDB through MariaDB Connector/C.
std::unique_ptr<Client> MakeMySqlClient(const ClientOptions& options);

// A server's error as the user reads it: the server's text, after a sentence in the program's
// language when the cause is a full table (1114) or a full disk (1021, or errno 28 in the text).
EUniError MySqlServerError(unsigned code, std::string text);

}  // namespace korvalo
