#include "tls/PrivateOdbcConfig.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace korvalo::test {

PrivateOdbcConfig::PrivateOdbcConfig()
    : dir_(std::filesystem::temp_directory_path() / ("korvalo-tls-odbc-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "odbcinst.ini") << "[Korvalo FreeTDS]\nDriver = " << kTdsDriverPath << "\n";
    std::ofstream(dir_ / "freetds.conf") << "[global]\n";
    ::setenv("ODBCSYSINI", dir_.c_str(), 1);
    ::setenv("FREETDSCONF", (dir_ / "freetds.conf").c_str(), 1);
}

PrivateOdbcConfig::~PrivateOdbcConfig() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

}  // namespace korvalo::test
