#pragma once

#include "db/Client.h"

namespace korvalo {

// SQL Server through unixODBC and the FreeTDS driver.
std::unique_ptr<Client> MakeSqlServerClient(const ClientOptions& options);

}  // namespace korvalo
