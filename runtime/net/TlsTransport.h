// Mutual TLS 1.3 under a connection's record stream. Both sides present
// their machine's certificate and accept only a peer whose certificate is
// pinned in the authorized-keys directory; the machine the peer is is the
// name its certificate proves. The handshake runs in establish(), within a
// deadline, so a silent peer holds a thread for a bounded time only.
#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <memory>

#include "runtime/net/PeerIdentity.h"
#include "runtime/net/TransportGuard.h"
#include "runtime/security/AuthorizedKeys.h"

class TlsContext {
  public:
    struct Settings {
        string keyPath;
        string certPath;
        std::shared_ptr<const AuthorizedKeys> authorized;
        int handshakeTimeoutMs = 10000;
        // Whether an authenticated machine may connect (a configured
        // machine); null: every machine of the authorized keys.
        std::function<bool(const string &machine)> machineKnown;
    };

    // The context of this machine's key and certificate; null with the
    // reason in why when they cannot be used (a key others may read
    // included).
    static std::shared_ptr<TlsContext> create(const Settings &settings, string &why);
    ~TlsContext();
    TlsContext(const TlsContext &) = delete;
    TlsContext &operator=(const TlsContext &) = delete;

    SSL_CTX *ctx() const { return ctx_; }
    const Settings &settings() const { return settings_; }

  private:
    TlsContext() = default;
    static int verifyPinned(X509_STORE_CTX *store, void *arg);
    SSL_CTX *ctx_ = nullptr;
    Settings settings_;
};

// Whether the machine a server proved is the host a client asked for: the
// same name (or the same short name when one side has no domain); any
// authorized machine for a numeric address or localhost.
bool provedHostMatches(const string &requested, const string &proved);

class TlsTransport : public Transport {
  public:
    // server: the accepting side. host: the host a client asked for.
    TlsTransport(int fd, std::shared_ptr<TlsContext> context, bool server, const string &host);
    ~TlsTransport() override;
    int establish() override;
    long read(void *buf, long n) override;
    long write(const void *buf, long n) override;
    int fd() const override { return fd_; }
    void shutdown() override;
    // The machine the peer's certificate proves (after establish).
    string peerHost() const override { return identity_.machine; }
    const PeerIdentity *peerIdentity() const override {
        return identity_.proved() ? &identity_ : nullptr;
    }

  private:
    int handshake(string &why);
    int verifyPeer(string &why);

    int fd_;
    std::shared_ptr<TlsContext> context_;
    bool server_;
    string host_;
    SSL *ssl_ = nullptr;
    PeerIdentity identity_;
};

// The guard that runs every TCP stream connection over TlsTransport.
class TlsGuard : public TransportGuard {
  public:
    explicit TlsGuard(std::shared_ptr<TlsContext> context) : context_(std::move(context)) {}
    std::unique_ptr<Transport> accepted(int fd) override;
    std::unique_ptr<Transport> connected(int fd, const char *host) override;

  private:
    std::shared_ptr<TlsContext> context_;
};
