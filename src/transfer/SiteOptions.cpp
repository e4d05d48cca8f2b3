/*
 * Turns loaded Settings into the ClientOptions the database clients are opened with. Plain fields
 * are copied across, and the MySQL TLS and SQL Server encryption words are looked up in
 * kMySqlTlsWords and kSqlEncryptionWords. A word in neither table throws an Exception that lists
 * the accepted words, rather than falling back to some other mode.
 */
#include "transfer/SiteOptions.h"

#include "base/Exception.h"
#include "base/Settings.h"

#include <string_view>

namespace korvalo {

namespace {

MySqlTls mysqlTlsFor(const std::string& name) {
    // The word must match exactly, including case; the first entry that matches gives the mode.
    for (const MySqlTlsWord& t : kMySqlTlsWords) {
        if (t.word == name) return t.mode;
    }
    // Settings::Load refuses such a file; settings made in code must not weaken the link silently.
    throw Exception("[mysql] tls must be off, preferred, required, verify-ca or verify-identity, not '" + name + "'");
}

SqlEncryption sqlEncryptionFor(const std::string& name) {
    for (const SqlEncryptionWord& e : kSqlEncryptionWords) {
        if (e.word == name) return e.mode;
    }
    throw Exception("[sqlserver] encryption must be request, require or verify, not '" + name + "'");
}

}  // namespace

ClientOptions ClientOptionsFor(const Settings& settings) {
    ClientOptions options;
    options.odbcDriver = settings.odbcDriver;
    options.mysqlCharset = settings.mysqlCharset;
    options.lockWaitTimeoutSeconds = settings.lockWaitTimeoutSeconds;
    options.stallTimeoutSeconds = settings.stallTimeoutSeconds;
    // Both look-ups run while the options are built, so a bad word throws before any ClientOptions
    // is returned.
    options.mysqlTls = mysqlTlsFor(settings.mysqlTls);
    options.mysqlTlsCa = settings.mysqlTlsCa;
    options.sqlEncryption = sqlEncryptionFor(settings.sqlEncryption);
    options.sqlTlsCa = settings.sqlTlsCa;
    return options;
}

}  // namespace korvalo
