// The authorized-keys directory: the certificates of the cluster's
// machines, each pinned by its SHA-256 fingerprint. A peer is a cluster
// machine only when it presents one of these certificates; the machine it
// is is the certificate's common name.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "runtime/base/String.h"

// The longest machine name a certificate may carry.
constexpr int kMaxMachineNameBytes = 255;

// The common name of a certificate's subject; empty when it has none, or
// one that is longer than kMaxMachineNameBytes or holds a NUL.
string certificateName(X509 *cert);

class AuthorizedKeys {
  public:
    AuthorizedKeys() = default;
    ~AuthorizedKeys();
    AuthorizedKeys(const AuthorizedKeys &) = delete;
    AuthorizedKeys &operator=(const AuthorizedKeys &) = delete;

    // Reads every "*.pem" certificate of the directory. 0, or -1 with the
    // reason in why (the directory cannot be read, a file is not a
    // certificate, a certificate names no machine or two name one machine).
    int load(const string &dir, string &why);
    // Adds one certificate (a reference is taken); 0, or -1 with why.
    int add(X509 *cert, string &why);

    // The machine a certificate proves: its name when the certificate is
    // pinned here and within its validity dates, else empty.
    string machineOf(X509 *cert) const;
    // The public key of a named machine (no reference for the caller), or
    // null when the machine has no certificate here.
    EVP_PKEY *publicKeyOf(const string &machine) const;
    size_t size() const { return entries_.size(); }

  private:
    struct Entry {
        unsigned char digest[32];
        string name;
        X509 *cert;
    };
    std::vector<Entry> entries_;
};
