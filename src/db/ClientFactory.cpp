/*
 * Maps the provider name, compared exactly and case-sensitively, to its client maker; any other
 * name throws EUniError naming the provider.
 */
#include "db/Client.h"
#include "db/EUniError.h"
#include "db/mysql/MySqlClient.h"
#include "db/sqlserver/SqlServerClient.h"

namespace korvalo {

std::unique_ptr<Client> CreateClient(std::string_view providerName, const ClientOptions& options) {
    if (providerName == "SQL Server") return MakeSqlServerClient(options);
    if (providerName == "MySQL") return MakeMySqlClient(options);
    throw EUniError("Provider is not defined: " + std::string(providerName));
}

}  // namespace korvalo
