#pragma once

#include <filesystem>
#include <string>

namespace korvalo::test {

inline constexpr const char* kTdsDriverPath = "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so";

// An odbcinst.ini and an empty freetds.conf of this process's own, so that no login depends on the
// machine's ODBC or FreeTDS configuration; removed again by the destructor.
class PrivateOdbcConfig {
public:
    PrivateOdbcConfig();
    ~PrivateOdbcConfig();
    PrivateOdbcConfig(const PrivateOdbcConfig&) = delete;
    PrivateOdbcConfig& operator=(const PrivateOdbcConfig&) = delete;

    const std::filesystem::path& directory() const { return dir_; }

private:
    std::filesystem::path dir_;
};

}  // namespace korvalo::test
