#include "db/mysql/MySqlClient.h"

#include "db/EUniError.h"

namespace korvalo {

std::unique_ptr<Client> MakeMySqlClient(const ClientOptions&) {
    throw EUniError("This client is not available in this build");
}

}  // namespace korvalo
