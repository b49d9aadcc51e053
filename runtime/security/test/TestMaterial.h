// Keys, certificates and scratch directories for the authentication unit
// tests, made with OpenSSL the way a machine's material is, but with the
// names and validity dates each test needs.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/types.h>

#include <memory>
#include <string>

struct KeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509 *c) const { X509_free(c); }
};
using TestKey = std::unique_ptr<EVP_PKEY, KeyFree>;
using TestCert = std::unique_ptr<X509, CertFree>;

// A new P-256 key.
TestKey newTestKey();

// A certificate for key whose subject common name holds exactly the bytes
// of commonName (no length limit; none at all when noName), valid from
// now + notBefore to now + notAfter seconds.
TestCert newTestCert(EVP_PKEY *key, const std::string &commonName, long notBefore = -300,
                     long notAfter = 86400, bool noName = false);

// Write PEM files with the given mode; false on failure.
bool writeCertFile(const std::string &path, X509 *cert, mode_t mode = 0644);
bool writeKeyFile(const std::string &path, EVP_PKEY *key, mode_t mode = 0600);

// A private scratch directory, removed with everything in it.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};
