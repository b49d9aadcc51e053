/*
 * Builds throwaway P-256 keys and self-signed certificates with OpenSSL and stores them as PEM
 * files with exact permissions. Keys and certificates are handed back in owning pointers that are
 * null on failure, and the two file writers share one helper that differs only in the PEM call it
 * is given. ScratchDir supplies the directory for such files and deletes it when it goes out of
 * scope.
 */
#include "TestMaterial.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

TestKey newTestKey() {
    return TestKey(EVP_EC_gen("P-256"));
}

// The issuer is set to the certificate's own subject and the key signs itself, so the result is
// self-signed. With noName the subject holds just an organization entry, so it is not empty but
// has no common name.
TestCert newTestCert(EVP_PKEY *key, const std::string &commonName, long notBefore, long notAfter,
                     bool noName) {
    TestCert cert(X509_new());
    if (!cert || !key) return nullptr;
    X509_NAME *name = X509_get_subject_name(cert.get());
    // A plain UTF8String type skips the library's length table, so over-long
    // and odd names can be made on purpose.
    bool ok = X509_set_version(cert.get(), 2) == 1 &&
              ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBefore) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfter) != nullptr &&
              X509_NAME_add_entry_by_txt(
                  name, noName ? "O" : "CN", V_ASN1_UTF8STRING,
                  reinterpret_cast<const unsigned char *>(noName ? "cluster" : commonName.data()),
                  noName ? -1 : static_cast<int>(commonName.size()), -1, 0) == 1 &&
              X509_set_issuer_name(cert.get(), name) == 1 &&
              X509_set_pubkey(cert.get(), key) == 1 && X509_sign(cert.get(), key, EVP_sha256()) > 0;
    return ok ? std::move(cert) : nullptr;
}

namespace {
template <class Writer>
bool writeFile(const std::string &path, mode_t mode, Writer write) {
    // O_EXCL refuses an existing path, so a file left by an earlier write is removed first. The
    // new file then gets its own mode instead of keeping the old one.
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return false;
    FILE *f = fdopen(fd, "w");
    if (!f) {
        close(fd);
        return false;
    }
    // The umask cuts down the mode given to open: 0666 under a umask of 022 becomes 0644. fchmod
    // then sets exactly the bits asked for.
    bool ok = write(f) && fchmod(fileno(f), mode) == 0;
    // fclose stands first so that the file is closed even when writing failed, and its result
    // counts because buffered data may fail to reach the disk only here.
    return fclose(f) == 0 && ok;
}
}  // namespace

bool writeCertFile(const std::string &path, X509 *cert, mode_t mode) {
    return writeFile(path, mode, [&](FILE *f) { return PEM_write_X509(f, cert) == 1; });
}

bool writeKeyFile(const std::string &path, EVP_PKEY *key, mode_t mode) {
    return writeFile(path, mode, [&](FILE *f) {
        return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
}

ScratchDir::ScratchDir() {
    std::string pattern = "/tmp/tarvex-auth-XXXXXX";
    // mkdtemp overwrites the trailing X characters in place, so it needs a writable,
    // NUL-terminated copy. If it fails, path_ stays empty.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path_ = buf.data();
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // The overload with an error code does not report a failed removal by throwing, which from a
    // destructor would end the program.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}
