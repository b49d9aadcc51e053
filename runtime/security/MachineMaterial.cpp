/*
 * Creates a machine's key pair and self-signed certificate and puts them on disk.
 * MachinePaths::fromConfig picks the three locations, and create runs in a fixed order: it checks
 * the name, refuses if material is already there, makes the directories, builds key and
 * certificate in memory, and only then writes files. Each file goes through writeFile, so a final
 * name appears only with complete contents. No state is kept between calls; failures come back as
 * -1 with the reason in message.
 */
#include "runtime/security/MachineMaterial.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "runtime/config/ConfigContext.h"
#include "runtime/config/Keyword.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"

namespace {

// The two deleters let unique_ptr release the OpenSSL objects on each early return.
struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509 *c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Falls back to the keyword's built-in default while no configuration, or one without a cluster,
// is loaded.
string configured(Kw id) {
    ZqConfig *config = ZqConfig::current();
    if (config && config->cluster()) return config->cluster()->stringValue(id);
    return string(Keywords::def(id).defaultText);
}

// Uses lstat, so a dangling symbolic link also counts as existing and blocks creation.
bool exists(const string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Creates dir and any missing parents (the parents with mode 0755).
int makeDirectory(const string &dir, mode_t mode, string &message) {
    // The search starts at 1 to skip the root slash: for /a/b/c it makes /a, then /a/b, and leaves
    // /a/b/c to the call after the loop. A parent that already exists is accepted and keeps its
    // mode.
    for (int slash = dir.find('/', 1); slash > 0; slash = dir.find('/', slash + 1)) {
        string parent = dir.substr(0, slash);
        if (mkdir(parent.c_str(), 0755) < 0 && errno != EEXIST) {
            message = string::format("cannot create %s: %s", parent.c_str(), strerror(errno));
            return -1;
        }
    }
    // EEXIST says only that the name is taken, so lstat must confirm a real directory; a symbolic
    // link to one is refused. An existing directory keeps its mode, whatever mode asks for.
    if (mkdir(dir.c_str(), mode) == 0 || errno == EEXIST) {
        struct stat st {};
        if (lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
        message = dir + " exists and is not a directory";
        return -1;
    }
    message = string::format("cannot create %s: %s", dir.c_str(), strerror(errno));
    return -1;
}

// A path that strtrunc leaves unchanged has no directory part, so its parent is the current
// directory.
string parentOf(const string &path) {
    string dir = path;
    dir.strtrunc('/');
    return dir == path ? string(".") : dir;
}

// Fills the certificate through a chain of && steps, so the first failure skips the rest and the
// result is null. Signing comes last because the signature covers the fields set before it.
Cert selfSigned(EVP_PKEY *key, const string &machine) {
    Cert cert(X509_new());
    if (!cert) return nullptr;
    BIGNUM *serial = BN_new();
    // 127 random bits keep the serial within 16 bytes and make a repeat between two certificates
    // very unlikely.
    bool ok = serial && BN_rand(serial, 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
              BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr;
    BN_free(serial);
    X509_NAME *name = X509_get_subject_name(cert.get());
    // Version is counted from zero, so 2 means X.509 v3. The start is set 300 seconds back, so a
    // peer whose clock runs up to five minutes behind does not see a certificate that is not yet
    // valid. Issuer equals subject because the certificate signs itself.
    ok = ok && X509_set_version(cert.get(), 2) == 1 &&
         X509_gmtime_adj(X509_getm_notBefore(cert.get()), -300) != nullptr &&
         X509_time_adj_ex(X509_getm_notAfter(cert.get()), MachineMaterial::kCertificateDays, 0,
                          nullptr) != nullptr &&
         X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char *>(machine.c_str()), -1,
                                    -1, 0) == 1 &&
         X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key) == 1 &&
         X509_sign(cert.get(), key, EVP_sha256()) > 0;
    return ok ? std::move(cert) : nullptr;
}

// Writes through a new temporary file renamed into place, so that a
// crash leaves no half-written file under the final name.
template <class Writer>
int writeFile(const string &path, mode_t mode, Writer write, string &message) {
    string temp = path + ".new";
    // Clears a leftover from an interrupted run, which would otherwise make the O_EXCL open below
    // fail.
    unlink(temp.c_str());
    // The mode is given at creation, so a private key is at no moment readable more widely than
    // its final 0600.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        message = string::format("cannot create %s: %s", temp.c_str(), strerror(errno));
        return -1;
    }
    // From here the stream owns fd: fclose closes it, and only the failure branch below may call
    // close directly.
    FILE *f = fdopen(fd, "w");
    if (!f) {
        close(fd);
        unlink(temp.c_str());
        message = string::format("cannot write %s", temp.c_str());
        return -1;
    }
    // fflush hands the buffered bytes to the kernel before fsync forces them to disk, and both
    // precede the rename. fchmod undoes the umask: under 077 the open turns 0644 into 0600, and
    // this restores 0644.
    bool ok = write(f) && fflush(f) == 0 && fsync(fileno(f)) == 0 && fchmod(fileno(f), mode) == 0;
    // fclose stands first so that the stream is closed even when an earlier step failed.
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(temp.c_str(), path.c_str()) < 0) {
        unlink(temp.c_str());
        message = string::format("cannot write %s", path.c_str());
        return -1;
    }
    return 0;
}

}  // namespace

MachinePaths MachinePaths::fromConfig() {
    MachinePaths p;
    p.keyPath = configured(Kw::CLUSTER_AUTH_KEY);
    p.certPath = configured(Kw::CLUSTER_AUTH_CERT);
    p.authorizedKeysDir = configured(Kw::CLUSTER_AUTH_KEYS_DIR);
    return p;
}

namespace MachineMaterial {

string authorizedName(const string &machine) {
    return machine + ".pem";
}

int create(const MachinePaths &paths, const string &machine, string &message) {
    // The name becomes a file name in the authorized-keys directory, so a slash or a leading dot
    // must not get into it.
    if (machine.empty() || machine.find('/') >= 0 || machine.startsWith(".")) {
        message = string("cannot make material for the machine name \"") + machine + "\"";
        return -1;
    }
    // One of the two is enough to refuse, since a new key would not match a certificate that
    // stayed behind.
    if (exists(paths.keyPath) || exists(paths.certPath)) {
        message = string::format("%s or %s already exists; remove both to create new keys",
                                 paths.keyPath.c_str(), paths.certPath.c_str());
        return -1;
    }
    // The key's directory goes first: when key and certificate share a new directory, it is
    // created with 0700 and the second call leaves that mode alone.
    if (makeDirectory(parentOf(paths.keyPath), 0700, message) < 0 ||
        makeDirectory(parentOf(paths.certPath), 0755, message) < 0 ||
        makeDirectory(paths.authorizedKeysDir, 0755, message) < 0)
        return -1;
    Key key(EVP_EC_gen("P-256"));
    Cert cert = key ? selfSigned(key.get(), machine) : nullptr;
    if (!cert) {
        message = string("cannot create a key and certificate for ") + machine;
        return -1;
    }
    auto writeKey = [&](FILE *f) {
        return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    };
    auto writeCert = [&](FILE *f) { return PEM_write_X509(f, cert.get()) == 1; };
    string own = paths.authorizedKeysDir + "/" + authorizedName(machine);
    if (writeFile(paths.keyPath, 0600, writeKey, message) < 0) return -1;
    // A failure here takes back the key and certificate, because a leftover of either would make
    // the next create refuse. The directories stay.
    if (writeFile(paths.certPath, 0644, writeCert, message) < 0 ||
        writeFile(own, 0644, writeCert, message) < 0) {
        unlink(paths.keyPath.c_str());
        unlink(paths.certPath.c_str());
        return -1;
    }
    message = string::format(
        "Created the private key %s, the certificate %s for %s and the "
        "authorized-keys directory %s.",
        paths.keyPath.c_str(), paths.certPath.c_str(), machine.c_str(),
        paths.authorizedKeysDir.c_str());
    return 0;
}

}  // namespace MachineMaterial
