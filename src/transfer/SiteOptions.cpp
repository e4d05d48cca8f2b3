#include "transfer/SiteOptions.h"

#include "base/Exception.h"
#include "base/Settings.h"

#include <string_view>

namespace korvalo {

namespace {

struct TlsName {
    std::string_view name;
    MySqlTls mode;
};

// The settings file's words for the MySQL TLS modes, as README.md documents them.
constexpr TlsName kTlsNames[] = {
    {"off",             MySqlTls::Off},
    {"preferred",       MySqlTls::Preferred},
    {"required",        MySqlTls::Required},
    {"verify-ca",       MySqlTls::VerifyCa},
    {"verify-identity", MySqlTls::VerifyIdentity},
};

MySqlTls mysqlTlsFor(const std::string& name) {
    for (const TlsName& t : kTlsNames) {
        if (t.name == name) return t.mode;
    }
    // Settings::Load refuses such a file; settings made in code must not weaken the link silently.
    throw Exception("[mysql] tls must be off, preferred, required, verify-ca or verify-identity, not '" + name + "'");
}

SqlEncryption sqlEncryptionFor(const std::string& name) {
    if (name == "request") return SqlEncryption::Request;
    if (name == "require") return SqlEncryption::Require;
    throw Exception("[sqlserver] encryption must be request or require, not '" + name + "'");
}

}  // namespace

ClientOptions ClientOptionsFor(const Settings& settings) {
    ClientOptions options;
    options.odbcDriver = settings.odbcDriver;
    options.mysqlCharset = settings.mysqlCharset;
    options.lockWaitTimeoutSeconds = settings.lockWaitTimeoutSeconds;
    options.mysqlTls = mysqlTlsFor(settings.mysqlTls);
    options.mysqlTlsCa = settings.mysqlTlsCa;
    options.sqlEncryption = sqlEncryptionFor(settings.sqlEncryption);
    return options;
}

}  // namespace korvalo
