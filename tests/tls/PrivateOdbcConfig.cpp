/*
 * Gives the process an ODBC and FreeTDS configuration of its own. The constructor creates a fresh
 * temporary directory with mkdtemp and writes an odbcinst.ini that names the FreeTDS driver at
 * kTdsDriverPath, plus a freetds.conf with only a [global] section. It then points ODBCSYSINI and
 * FREETDSCONF at them, so the object must exist before any login that should use them. The
 * destructor deletes the directory.
 */
#include "tls/PrivateOdbcConfig.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace korvalo::test {

PrivateOdbcConfig::PrivateOdbcConfig() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvalo-tls-odbc-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in the buffer in place, so pattern holds the created directory's
    // real name afterwards. On failure the constructor throws and no variable is set.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    dir_ = pattern;
    std::ofstream(dir_ / "odbcinst.ini") << "[Korvalo FreeTDS]\nDriver = " << kTdsDriverPath << "\n";
    std::ofstream(dir_ / "freetds.conf") << "[global]\n";
    ::setenv("ODBCSYSINI", dir_.c_str(), 1);
    ::setenv("FREETDSCONF", (dir_ / "freetds.conf").c_str(), 1);
}

PrivateOdbcConfig::~PrivateOdbcConfig() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

}  // namespace korvalo::test
