/*
 * Keeps a set of pinned X.509 certificates and answers which machine a presented certificate
 * stands for and which public key belongs to a machine. Entries come in through add, called
 * directly or by load; it keeps digests and names unique, so a lookup can stop at its first match.
 * Validity dates are checked at each lookup and not on adding, so an expired certificate can be
 * loaded but proves nothing.
 */
#include "runtime/security/AuthorizedKeys.h"

#include <dirent.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
bool fingerprint(X509 *cert, unsigned char out[32]) {
    unsigned int len = 0;
    return X509_digest(cert, EVP_sha256(), out, &len) == 1 && len == 32;
}

// X509_cmp_current_time returns 0 when it cannot read a time, and 0 passes neither comparison, so
// an unreadable date counts as not valid.
bool withinValidity(X509 *cert) {
    return X509_cmp_current_time(X509_get0_notBefore(cert)) < 0 &&
           X509_cmp_current_time(X509_get0_notAfter(cert)) > 0;
}

// The length test refuses a file called just ".pem"; "a.pem" passes.
bool endsWithPem(const char *name) {
    size_t n = strlen(name);
    return n > 4 && strcmp(name + n - 4, ".pem") == 0;
}
}  // namespace

string certificateName(X509 *cert) {
    X509_NAME *subject = cert ? X509_get_subject_name(cert) : nullptr;
    int at = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
    if (at < 0) return string();
    const ASN1_STRING *data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
    int n = data ? ASN1_STRING_length(data) : 0;
    // The whole name or none: a long name cut to fit, or one with an
    // embedded NUL, would read as another machine.
    if (n <= 0 || n > kMaxMachineNameBytes) return string();
    const char *bytes = reinterpret_cast<const char *>(ASN1_STRING_get0_data(data));
    if (memchr(bytes, '\0', static_cast<size_t>(n))) return string();
    return string(bytes, n);
}

AuthorizedKeys::~AuthorizedKeys() {
    // Each entry owns the one reference that add took.
    for (Entry &e : entries_) X509_free(e.cert);
}

int AuthorizedKeys::add(X509 *cert, string &why) {
    Entry e{};
    e.name = certificateName(cert);
    if (e.name.empty()) {
        why = "a certificate names no machine";
        return -1;
    }
    if (!fingerprint(cert, e.digest)) {
        why = "a certificate cannot be digested";
        return -1;
    }
    // The same certificate again is accepted without a second entry or reference. A different
    // certificate under a known name, compared without regard to case, is refused, since
    // publicKeyOf could not choose between them.
    for (const Entry &other : entries_) {
        if (memcmp(other.digest, e.digest, sizeof e.digest) == 0) return 0;
        if (other.name.caseCompare(e.name.c_str()) == 0) {
            why = string("two certificates name the machine ") + e.name;
            return -1;
        }
    }
    X509_up_ref(cert);
    e.cert = cert;
    entries_.push_back(e);
    return 0;
}

int AuthorizedKeys::load(const string &dir, string &why) {
    DIR *d = opendir(dir.c_str());
    if (!d) {
        why = string::format("cannot read the authorized-keys directory %s: %s", dir.c_str(),
                             strerror(errno));
        return -1;
    }
    std::vector<string> names;
    while (dirent *ent = readdir(d))
        if (endsWithPem(ent->d_name)) names.push_back(dir + "/" + ent->d_name);
    closedir(d);
    // readdir gives no fixed order; sorting makes the file reported on failure the same each time.
    std::sort(names.begin(), names.end(),
              [](const string &a, const string &b) { return a.compare(b.c_str()) < 0; });
    for (const string &path : names) {
        FILE *f = fopen(path.c_str(), "re");
        if (!f) {
            why = string::format("cannot read %s: %s", path.c_str(), strerror(errno));
            return -1;
        }
        X509 *cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
        fclose(f);
        if (!cert) {
            why = string::format("%s holds no certificate", path.c_str());
            return -1;
        }
        // add takes its own reference, so this one is released whether or not it succeeded.
        int rc = add(cert, why);
        X509_free(cert);
        if (rc < 0) {
            why = path + ": " + why;
            return -1;
        }
    }
    return 0;
}

string AuthorizedKeys::machineOf(X509 *cert) const {
    unsigned char digest[32];
    if (!cert || !fingerprint(cert, digest) || !withinValidity(cert)) return string();
    for (const Entry &e : entries_)
        if (memcmp(e.digest, digest, sizeof digest) == 0) return e.name;
    return string();
}

// The key belongs to the stored certificate and must not be used after this object is gone.
EVP_PKEY *AuthorizedKeys::publicKeyOf(const string &machine) const {
    for (const Entry &e : entries_)
        if (e.name.caseCompare(machine.c_str()) == 0 && withinValidity(e.cert))
            return X509_get0_pubkey(e.cert);
    return nullptr;
}
