#pragma once

// A throwaway certificate authority and server certificates, made with the openssl tool in a
// temporary folder that is removed again. Everything is P-256, so that making them stays quick.

#include <filesystem>
#include <string>
#include <vector>

namespace korvalo::test {

struct CertificateFiles {
    std::filesystem::path certificate;  // PEM
    std::filesystem::path key;          // PEM, unencrypted
};

class TestCertificates {
public:
    // Makes every file at once; throws std::runtime_error with openssl's output when a step fails.
    TestCertificates();
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    // The authority the servers' certificates come from.
    const std::filesystem::path& ca() const { return ca_.certificate; }
    // An authority that signed none of them.
    const std::filesystem::path& foreignCa() const { return foreignCa_.certificate; }
    // For 127.0.0.1 and localhost, valid from 2020 to 2099.
    const CertificateFiles& trusted() const { return trusted_; }
    // For shop.example only.
    const CertificateFiles& otherName() const { return otherName_; }
    // For 127.0.0.1 and localhost, valid for one day in January 2020.
    const CertificateFiles& expired() const { return expired_; }

    // --ssl-ca, --ssl-cert and --ssl-key for a MariaDB server that presents the certificate.
    std::vector<std::string> serverArguments(const CertificateFiles& files) const;

private:
    void openssl(const std::string& arguments) const;
    CertificateFiles authority(const std::string& name, const std::string& commonName) const;
    CertificateFiles server(const std::string& name, const std::string& extensions, const std::string& start,
                            const std::string& end) const;

    std::filesystem::path dir_;
    CertificateFiles ca_, foreignCa_, trusted_, otherName_, expired_;
};

}  // namespace korvalo::test
