/*
 * Holds the daemon's authentication material (authorized keys, signing key, names, settings) and
 * builds from it the stream and datagram guards that Connection applies. install() reads the
 * material from disk, reload() loads the authorized keys again while keeping the signing key and
 * settings, and uninstall() clears material and guards. Signing and accepting users work on a
 * snapshot copied under the lock, whose shared pointers keep the keys alive even if another thread
 * replaces them meanwhile.
 */
#include "runtime/security/MachineAuth.h"

#include <openssl/pem.h>

#include <cstdio>
#include <ctime>
#include <mutex>

#include "runtime/base/Log.h"
#include "runtime/config/ConfigContext.h"
#include "runtime/config/Keyword.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/config/ZqMachineStanza.h"
#include "runtime/net/DatagramGuard.h"
#include "runtime/net/Socket.h"
#include "runtime/net/TlsTransport.h"
#include "runtime/security/SignedCredential.h"
#include "runtime/security/SignedDatagramGuard.h"

namespace MachineAuth {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};

struct Material {
    std::shared_ptr<const AuthorizedKeys> keys;
    std::shared_ptr<EVP_PKEY> signingKey;
    // The name from the settings, under which signUser signs; unlike certifiedName it is not read
    // from the certificate.
    string machine;
    // This machine's name as its certificate proves it (signs datagrams).
    string certifiedName;
    Settings settings;
};

// The guards of one set of authorized keys.
struct Guards {
    std::shared_ptr<TlsGuard> streams;
    std::shared_ptr<SignedDatagramGuard> datagrams;
};

std::mutex materialLock;
Material current;
// The replay record of acceptUser, separate from the datagrams' one. It stands outside Material,
// so replacing or clearing the material does not empty it.
ReplayCache seen;
// One for the life of the process: a re-read must not forget a nonce.
const std::shared_ptr<ReplayCache> datagramsSeen = std::make_shared<ReplayCache>();

Material snapshot() {
    std::lock_guard<std::mutex> guard(materialLock);
    return current;
}

// Null both when the file cannot be opened and when it holds no readable key. The "e" mode closes
// the descriptor on exec, so a child program does not inherit the open key file.
std::shared_ptr<EVP_PKEY> readKey(const string &path) {
    FILE *f = fopen(path.c_str(), "re");
    if (!f) return nullptr;
    EVP_PKEY *k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    if (!k) return nullptr;
    return std::shared_ptr<EVP_PKEY>(k, PkeyFree());
}

// An empty name makes install() fail, since datagrams are signed under it.
string certifiedName(const string &certPath) {
    FILE *f = fopen(certPath.c_str(), "re");
    if (!f) return string();
    X509 *cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    string name = certificateName(cert);
    X509_free(cert);
    return name;
}

// The guards of m's key for the authorized keys; false with why.
bool makeGuards(const Material &m, Guards &out, string &why) {
    TlsContext::Settings tls;
    tls.keyPath = m.settings.paths.keyPath;
    tls.certPath = m.settings.paths.certPath;
    tls.authorized = m.keys;
    tls.handshakeTimeoutMs = m.settings.handshakeTimeoutMs;
    tls.machineKnown = m.settings.machineKnown;
    // Created before out is touched, so a failure here leaves the caller's guards as they were.
    std::shared_ptr<TlsContext> context = TlsContext::create(tls, why);
    if (!context) return false;
    SignedDatagramGuard::Material d;
    d.key = m.signingKey;
    d.machine = m.certifiedName;
    d.authorized = m.keys;
    d.seen = datagramsSeen;
    d.machineKnown = m.settings.machineKnown;
    out.streams = std::make_shared<TlsGuard>(context);
    out.datagrams = std::make_shared<SignedDatagramGuard>(d);
    return true;
}

// Puts m and its guards in force.
void arm(const Material &m, const Guards &g) {
    {
        // The lock covers only the copy and is released before Connection is called.
        std::lock_guard<std::mutex> guard(materialLock);
        current = m;
    }
    Connection::setGuard(g.streams);
    Connection::setDatagramGuard(g.datagrams);
}

// A machine of this cluster.
bool configuredMachine(const string &machine) {
    ZqConfig *config = ZqConfig::current();
    if (!config) return false;
    ZqMachineStanza *stanza = config->findMachine(machine);
    if (!stanza) return false;
    // Only the stanza's existence matters here, so the reference that came with it is given back
    // at once.
    stanza->rel_ref("MachineAuth::configuredMachine");
    return true;
}

// The same, or a job-queue daemon of another cluster of the multicluster
// (whose requests the job-queue daemon filters by that role).
bool configuredMachineOrRemoteSchedd(const string &machine) {
    // This cluster's own machines are tried first; otherwise a non-empty remote cluster name means
    // the machine is a known remote job-queue daemon.
    if (configuredMachine(machine)) return true;
    ZqConfig *config = ZqConfig::current();
    return config && config->cluster() &&
           !config->cluster()->remoteClusterOfSchedd(machine).empty();
}

}  // namespace

Settings Settings::fromConfig(bool remoteSchedds) {
    Settings s;
    s.paths = MachinePaths::fromConfig();
    s.machineName = Socket::localHostName();
    ZqConfig *config = ZqConfig::current();
    if (config && config->cluster()) {
        s.off = config->cluster()->boolValue(Kw::MACHINE_AUTHENTICATION_OFF);
        // This stores a function, not a result: it asks for the current configuration at each
        // call, so a machine added by a later configuration is recognized without new guards.
        s.machineKnown = remoteSchedds ? configuredMachineOrRemoteSchedd : configuredMachine;
    }
    return s;
}

// Nothing is put in force until arm(), so a failed install leaves the earlier material and guards
// standing. With authentication off it answers 0 as well, after removing whatever was installed.
int install(const Settings &settings, string &why) {
    if (settings.off) {
        dprintfx(D::ALWAYS,
                 "%s: WARNING: machine authentication is off (MACHINE_AUTHENTICATION_OFF): any "
                 "host can reach this daemon. Use it on a test cluster on one machine only.\n",
                 programName());
        uninstall();
        return 0;
    }
    auto keys = std::make_shared<AuthorizedKeys>();
    if (keys->load(settings.paths.authorizedKeysDir, why) < 0) return -1;
    Material m;
    m.keys = keys;
    m.settings = settings;
    m.machine = settings.machineName;
    m.signingKey = readKey(settings.paths.keyPath);
    m.certifiedName = certifiedName(settings.paths.certPath);
    Guards g;
    if (!makeGuards(m, g, why)) return -1;
    // The guards built above may hold a null key or an empty name, but they are still local and
    // are dropped when this or the next check fails.
    if (!m.signingKey) {
        why = string("cannot read the private key ") + settings.paths.keyPath;
        return -1;
    }
    if (m.certifiedName.empty()) {
        why = string("the certificate ") + settings.paths.certPath + " names no machine";
        return -1;
    }
    arm(m, g);
    return 0;
}

// Answers 1 when there is no material to refresh, which is also the case after install() with
// authentication off. An answer of -1 leaves what was in force untouched.
int reload(string &why) {
    Material m = snapshot();
    if (!m.keys) return 1;
    const string &dir = m.settings.paths.authorizedKeysDir;
    auto keys = std::make_shared<AuthorizedKeys>();
    Guards g;
    int rc = keys->load(dir, why);
    if (rc == 0) {
        m.keys = keys;
        if (!makeGuards(m, g, why)) rc = -1;
    }
    if (rc < 0) return -1;
    arm(m, g);
    dprintfx(D::ALWAYS, "%s: Re-read the authorized keys in %s: %d machines.\n", programName(),
             dir.c_str(), static_cast<int>(keys->size()));
    return 0;
}

// Afterwards reload() answers 1 and acceptUser() refuses, as both look for the authorized keys in
// the material.
void uninstall() {
    Connection::setGuard(nullptr);
    Connection::setDatagramGuard(nullptr);
    std::lock_guard<std::mutex> guard(materialLock);
    current = Material();
}

bool active() {
    // Judged by the stream guard alone, so it is false after an install with authentication off,
    // although that install succeeded.
    return Connection::guard() != nullptr;
}

std::shared_ptr<const AuthorizedKeys> authorizedKeys() {
    return snapshot().keys;
}

int signUser(const PeerIdentity &user, std::vector<char> &out, string &why) {
    Material m = snapshot();
    // The snapshot owns a share of the key, so the raw pointer stays valid for the whole call.
    return SignedCredential::sign(user, m.signingKey.get(), m.machine, time(nullptr), out, why);
}

int acceptUser(const std::vector<char> &wire, PeerIdentity &out, string &why) {
    Material m = snapshot();
    // Tested first because the keys are dereferenced below, and they are null until an install
    // succeeds and after uninstall().
    if (!m.keys) {
        why = "this daemon has no authorized machines to check the credential against";
        return -1;
    }
    return SignedCredential::verify(wire, *m.keys, seen, time(nullptr), out, why);
}
}  // namespace MachineAuth
