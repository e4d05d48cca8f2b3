/*
 * Runs the server side of a TLS 1.2 session through two OpenSSL memory BIOs, so the caller alone
 * moves bytes between socket and session. TlsContext loads the certificate chain and key once.
 * Each TlsLink creates its SSL from that context. Client records go in through handshake() until
 * established() turns true, then through open(). Outgoing records from handshake() and seal() are
 * collected by draining the output BIO in pending().
 */
#include "tds/TlsLink.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <stdexcept>

namespace korvalo::tds {

namespace {

std::string openSslErrors() {
    std::string text;
    // Drains OpenSSL's whole error queue and joins the entries with "; ", so the queue is empty
    // afterwards.
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text.empty() ? std::string("no reason given") : text;
}

}  // namespace

struct TlsContext::Handle {
    SSL_CTX* ctx = nullptr;
};

TlsContext::TlsContext(const std::string& certificateFile, const std::string& keyFile)
    : handle_(std::make_unique<Handle>()) {
    handle_->ctx = SSL_CTX_new(TLS_server_method());
    if (!handle_->ctx) throw std::runtime_error("SSL_CTX_new: " + openSslErrors());
    // SQL Server speaks TLS 1.2 inside TDS 7.x; a 1.3 server would also send session tickets after
    // the handshake, outside the PRELOGIN packets that the client still expects.
    SSL_CTX_set_min_proto_version(handle_->ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(handle_->ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(handle_->ctx, SSL_OP_NO_TICKET);
    if (SSL_CTX_use_certificate_chain_file(handle_->ctx, certificateFile.c_str()) != 1) {
        const std::string why = openSslErrors();
        // The constructor is about to throw, so ~TlsContext will not run; the context must be
        // freed here.
        SSL_CTX_free(handle_->ctx);
        throw std::runtime_error("cannot use the certificate " + certificateFile + ": " + why);
    }
    if (SSL_CTX_use_PrivateKey_file(handle_->ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        const std::string why = openSslErrors();
        SSL_CTX_free(handle_->ctx);
        throw std::runtime_error("cannot use the key " + keyFile + ": " + why);
    }
}

TlsContext::~TlsContext() { SSL_CTX_free(handle_->ctx); }

struct TlsLink::Session {
    SSL* ssl = nullptr;
    BIO* in = nullptr;   // owned by ssl
    BIO* out = nullptr;  // owned by ssl
};

TlsLink::TlsLink(const TlsContext& context) : session_(std::make_unique<Session>()) {
    session_->ssl = SSL_new(context.handle().ctx);
    if (!session_->ssl) throw std::runtime_error("SSL_new: " + openSslErrors());
    session_->in = BIO_new(BIO_s_mem());
    session_->out = BIO_new(BIO_s_mem());
    // SSL_set_bio hands both BIOs to ssl, and SSL_free in the destructor releases them with it.
    SSL_set_bio(session_->ssl, session_->in, session_->out);
    // Server role: the first bytes written to `in` are expected to be the client hello.
    SSL_set_accept_state(session_->ssl);
}

TlsLink::~TlsLink() { SSL_free(session_->ssl); }

std::string TlsLink::pending() {
    std::string bytes;
    char buffer[16384];
    // Empties the output BIO in 16 KiB reads; n <= 0 means nothing is left.
    for (int n; (n = BIO_read(session_->out, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
    return bytes;
}

std::string TlsLink::handshake(std::string_view fromClient) {
    // Stale errors are cleared first, so a throw reports only what this call caused.
    ERR_clear_error();
    BIO_write(session_->in, fromClient.data(), static_cast<int>(fromClient.size()));
    const int rc = SSL_do_handshake(session_->ssl);
    if (rc == 1) {
        established_ = true;
        return pending();
    }
    const int error = SSL_get_error(session_->ssl, rc);
    // WANT_READ means the client must send more records. What OpenSSL produced so far, maybe
    // nothing, still goes back.
    if (error == SSL_ERROR_WANT_READ) return pending();
    // The alert that tells the client why goes nowhere: a failed handshake ends the connection.
    throw std::runtime_error(openSslErrors());
}

std::string TlsLink::version() const { return SSL_get_version(session_->ssl); }

std::string TlsLink::seal(std::string_view plain) {
    ERR_clear_error();
    // Empty input skips SSL_write; only already pending output is returned.
    if (!plain.empty() && SSL_write(session_->ssl, plain.data(), static_cast<int>(plain.size())) <= 0) {
        throw std::runtime_error("SSL_write: " + openSslErrors());
    }
    return pending();
}

bool TlsLink::open(std::string_view raw, std::string& plain) {
    ERR_clear_error();
    if (!raw.empty()) BIO_write(session_->in, raw.data(), static_cast<int>(raw.size()));
    char buffer[16384];
    for (;;) {
        // Keeps reading until no complete record remains in the input BIO.
        const int n = SSL_read(session_->ssl, buffer, sizeof buffer);
        if (n > 0) {
            plain.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        // Running out of input (WANT_READ) returns true. Any other outcome returns false,
        // including a close_notify, which OpenSSL reports as SSL_ERROR_ZERO_RETURN.
        return SSL_get_error(session_->ssl, n) == SSL_ERROR_WANT_READ;
    }
}

}  // namespace korvalo::tds
