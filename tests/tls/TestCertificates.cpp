/*
 * Builds a throwaway test authority, a second unrelated authority and three server certificates by
 * running the openssl tool through the shell in a fresh temporary folder. The constructor writes a
 * private openssl.cnf and the files openssl ca needs, makes both authorities, then issues each
 * server certificate from ca_. ca_ must therefore exist before any call to server(). Every openssl
 * run uses the same config and output file, and a failing run throws with that output.
 */
#include "tls/TestCertificates.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace korvalo::test {

namespace fs = std::filesystem;

namespace {

// One configuration for every step, so that the machine's openssl.cnf plays no part.
constexpr const char* kConfig = R"([req]
distinguished_name = subject
prompt = no
[subject]
CN = unused
[authority]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ca]
default_ca = test_ca
[test_ca]
database = $dir/index.txt
new_certs_dir = $dir
serial = $dir/serial
default_md = sha256
policy = any_subject
unique_subject = no
[any_subject]
commonName = supplied
[for_this_host]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
[for_another_name]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:shop.example
)";

// Single quotes keep blanks in the temporary path together for the shell.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

std::string readAll(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TestCertificates::TestCertificates() {
    std::string pattern = (fs::temp_directory_path() / "korvalo-tls-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    dir_ = pattern;
    try {
        std::string config = kConfig;
        // Replaces every "$dir", four characters long, with the folder's path before the config is
        // written.
        for (std::size_t at; (at = config.find("$dir")) != std::string::npos;) config.replace(at, 4, dir_.string());
        std::ofstream(dir_ / "openssl.cnf") << config;
        // openssl ca needs an existing index file and a serial file; serials then count up in
        // hexadecimal from 1000.
        std::ofstream(dir_ / "index.txt");
        std::ofstream(dir_ / "serial") << "1000\n";

        // ca_ is made before the server certificates because server() signs with it.
        ca_ = authority("ca", "Korvalo Test CA");
        foreignCa_ = authority("foreign-ca", "Some Other CA");
        trusted_ = server("trusted", "for_this_host", "20200101000000Z", "20991231235959Z");
        otherName_ = server("other-name", "for_another_name", "20200101000000Z", "20991231235959Z");
        expired_ = server("expired", "for_this_host", "20200101000000Z", "20200102000000Z");
    } catch (...) {
        // A throwing constructor runs no destructor, so the folder is removed here before the
        // error goes on.
        fs::remove_all(dir_);
        throw;
    }
}

TestCertificates::~TestCertificates() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

std::vector<std::string> TestCertificates::serverArguments(const CertificateFiles& files) const {
    return {"--ssl-ca=" + ca().string(), "--ssl-cert=" + files.certificate.string(), "--ssl-key=" + files.key.string()};
}

void TestCertificates::openssl(const std::string& arguments) const {
    // Both output streams of each run go to this one file, overwritten each time, so the error
    // carries only the failing run's output.
    const fs::path output = dir_ / "openssl.out";
    const std::string command = "openssl " + arguments + " -config " + quoted(dir_ / "openssl.cnf") + " >" +
                                quoted(output) + " 2>&1";
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("openssl failed: " + command + "\n" + readAll(output));
    }
}

CertificateFiles TestCertificates::authority(const std::string& name, const std::string& commonName) const {
    CertificateFiles files{dir_ / (name + ".pem"), dir_ / (name + ".key")};
    // Self-signed, with an unencrypted key, valid for 36500 days, and marked as an authority by
    // the config's authority section.
    openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 36500 -extensions authority"
            " -subj '/CN=" + commonName + "' -keyout " + quoted(files.key) + " -out " + quoted(files.certificate));
    return files;
}

CertificateFiles TestCertificates::server(const std::string& name, const std::string& extensions,
                                          const std::string& start, const std::string& end) const {
    CertificateFiles files{dir_ / (name + ".pem"), dir_ / (name + ".key")};
    const fs::path request = dir_ / (name + ".csr");
    // The request's CN is the file name; the names a client checks come from the subjectAltName in
    // the chosen extensions section.
    openssl("req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" + name + "' -keyout " +
            quoted(files.key) + " -out " + quoted(request));
    // "openssl ca" is the tool that takes any start and end date, the past included.
    openssl("ca -batch -notext -cert " + quoted(ca_.certificate) + " -keyfile " + quoted(ca_.key) + " -in " +
            quoted(request) + " -out " + quoted(files.certificate) + " -extensions " + extensions + " -startdate " +
            start + " -enddate " + end);
    return files;
}

}  // namespace korvalo::test
