#include "db/sqlserver/SqlServerClient.h"

#include "db/EUniError.h"

namespace korvalo {

std::unique_ptr<Client> MakeSqlServerClient(const ClientOptions&) {
    throw EUniError("This client is not available in this build");
}

}  // namespace korvalo
