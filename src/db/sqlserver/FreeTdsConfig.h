#pragma once

#include "base/Platform.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace korvalo {

// A freetds.conf of one login's own. FreeTDS 1.3 takes its certificate authorities ("ca file") and
// its host-name check only from such a file, never from the connection string, so a verifying
// login writes one into a fresh folder that only this user can enter and removes it again. The
// driver reads such a file only for a connection string's Servername, whose section it then looks
// for; the file has that section, so FreeTDS stops there and no other freetds.conf
// (~/.freetds.conf, /etc/freetds) can weaken it. The CA file is copied in, so that its path needs
// none of the characters (";", "#", runs of blanks) that freetds.conf cannot carry.
class VerifyingFreeTdsConfig {
public:
    // host as the login connects to it; instance: a named instance reached without a port, or
    // empty. Throws EUniError when caFile cannot be read, or the host or instance name cannot be
    // written into freetds.conf; the message says which.
    VerifyingFreeTdsConfig(const std::string& host, const std::string& instance, const std::string& caFile);
    ~VerifyingFreeTdsConfig();
    VerifyingFreeTdsConfig(const VerifyingFreeTdsConfig&) = delete;
    VerifyingFreeTdsConfig& operator=(const VerifyingFreeTdsConfig&) = delete;

    const std::string& path() const { return file_; }

private:
    std::unique_ptr<platform::PrivateFolder> folder_;
    std::string file_;
};

// Points FREETDSCONF at a file for as long as it lives, then puts back what was there (an empty
// value where there was none, which FreeTDS reads the same way). FreeTDS
// reads the variable during the login, and the environment belongs to the whole process, so every
// SQL Server login holds one of these: logins run one at a time, and none sees another's file.
class FreeTdsConfigScope {
public:
    // path empty: FREETDSCONF stays as it is.
    explicit FreeTdsConfigScope(const std::string& path);
    ~FreeTdsConfigScope();
    FreeTdsConfigScope(const FreeTdsConfigScope&) = delete;
    FreeTdsConfigScope& operator=(const FreeTdsConfigScope&) = delete;

private:
    std::unique_lock<std::mutex> lock_;
    bool changed_ = false;
    std::optional<std::string> previous_;
};

}  // namespace korvalo
