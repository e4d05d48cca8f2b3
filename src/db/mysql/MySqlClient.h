#pragma once

#include "db/Client.h"

namespace korvalo {

// MySQL and MariaDB through MariaDB Connector/C.
std::unique_ptr<Client> MakeMySqlClient(const ClientOptions& options);

}  // namespace korvalo
