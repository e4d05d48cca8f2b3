#pragma once

#include <string>

namespace korvalo {

// What a SQL Server's certificate fails, as a check of our own finds it.
enum class TlsVerdict {
    NotOffered,   // the pre-login answer offers no encryption
    Chain,        // it does not chain to the trusted certificates
    Name,         // it is not issued for the host
    Expired,
    NotYetValid,
    Passed,       // every check passed
    Unknown,      // the server could not be asked, or the handshake failed for another reason
};

struct TlsProbeResult {
    TlsVerdict verdict = TlsVerdict::Unknown;
    std::string detail;  // OpenSSL's words for what failed, or why nothing could be found out
};

// FreeTDS refuses a certificate without saying why. This opens a connection of its own to
// host:port, asks for encryption in a pre-login, runs the TLS handshake inside PRELOGIN packets as
// the driver does, checks the certificate against caFile (PEM) and the host, and closes the
// connection. It sends no login, so no user name or password ever travels. Never throws.
TlsProbeResult ProbeSqlServerTls(const std::string& host, int port, const std::string& caFile, int timeoutSeconds);

}  // namespace korvalo
