#pragma once

#include "support/MariaDbServer.h"
#include "tls/TestCertificates.h"

namespace korvalo::test {

// The certificates and MariaDB servers the tests of this folder share, each made on first use and
// kept until the test binary ends: one server for each certificate, beside the plain shared one.
class TlsServers {
public:
    static TlsServers& Get();

    const TestCertificates& certificates();
    // Offers no TLS.
    MariaDbServer& plain() { return sharedMariaDb(); }
    MariaDbServer& trusted();
    MariaDbServer& otherName();
    MariaDbServer& expired();

    void stop();

private:
    MariaDbServer& started(std::unique_ptr<MariaDbServer>& server, const CertificateFiles& files);

    std::unique_ptr<TestCertificates> certificates_;
    std::unique_ptr<MariaDbServer> trusted_, otherName_, expired_;
};

}  // namespace korvalo::test
