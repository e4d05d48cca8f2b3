/*
 * Keeps one lazily built set of test certificates and up to three MariaDB servers, each started on
 * first request with one of those certificates. A gtest environment registered on first use stops
 * them all after the last test.
 */
#include "tls/TlsServers.h"

#include <gtest/gtest.h>

namespace korvalo::test {

namespace {

class StopTlsServers : public ::testing::Environment {
public:
    void TearDown() override { TlsServers::Get().stop(); }
};

}  // namespace

TlsServers& TlsServers::Get() {
    // Built once, thread-safely, as a function-local static, and never deleted, so stop() is what
    // releases the servers and files.
    static TlsServers* servers = [] {
        ::testing::AddGlobalTestEnvironment(new StopTlsServers);
        return new TlsServers;
    }();
    return *servers;
}

const TestCertificates& TlsServers::certificates() {
    if (!certificates_) certificates_ = std::make_unique<TestCertificates>();
    return *certificates_;
}

MariaDbServer& TlsServers::trusted() { return started(trusted_, certificates().trusted()); }
MariaDbServer& TlsServers::otherName() { return started(otherName_, certificates().otherName()); }
MariaDbServer& TlsServers::expired() { return started(expired_, certificates().expired()); }

MariaDbServer& TlsServers::started(std::unique_ptr<MariaDbServer>& server, const CertificateFiles& files) {
    if (!server) {
        MariaDbOptions options;
        options.durable = false;
        options.extraServerArgs = certificates().serverArguments(files);
        auto fresh = std::make_unique<MariaDbServer>();
        // fresh is stored only after start returns, so a start that throws leaves server empty and
        // the next call tries again.
        fresh->start(options);
        server = std::move(fresh);
    }
    return *server;
}

void TlsServers::stop() {
    // The servers are reset before the certificates whose files they were started with.
    for (auto* server : {&trusted_, &otherName_, &expired_}) server->reset();
    certificates_.reset();
}

}  // namespace korvalo::test
