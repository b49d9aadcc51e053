// The datagram guard of machine authentication: seals each datagram with
// this machine's key (DatagramSignature) and opens only those signed by a
// machine pinned in the authorized keys (and configured, when the daemon
// has a configuration).
#pragma once

#include <openssl/evp.h>

#include <functional>
#include <memory>

#include "runtime/net/DatagramGuard.h"
#include "runtime/security/AuthorizedKeys.h"
#include "runtime/security/ReplayCache.h"

class SignedDatagramGuard : public DatagramGuard {
  public:
    struct Material {
        std::shared_ptr<EVP_PKEY> key;
        // This machine's name as its certificate proves it.
        string machine;
        std::shared_ptr<const AuthorizedKeys> authorized;
        // Kept across reconfigurations, so a re-read never lets a datagram
        // in twice.
        std::shared_ptr<ReplayCache> seen;
        // Whether a machine may send; null: every authorized machine.
        std::function<bool(const string &machine)> machineKnown;
    };

    explicit SignedDatagramGuard(Material material) : material_(std::move(material)) {}
    int seal(const std::vector<char> &payload, std::vector<char> &wire, string &why) override;
    int open(const char *wire, size_t n, std::vector<char> &payload, PeerIdentity &sender,
             string &why) override;

  private:
    Material material_;
};
