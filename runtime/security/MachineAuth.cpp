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
#include "runtime/net/Socket.h"
#include "runtime/net/TlsTransport.h"
#include "runtime/security/SignedCredential.h"

namespace MachineAuth {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};

struct Material {
    std::shared_ptr<const AuthorizedKeys> keys;
    std::shared_ptr<EVP_PKEY> signingKey;
    string machine;
};

std::mutex materialLock;
Material current;
ReplayCache seen;

Material snapshot() {
    std::lock_guard<std::mutex> guard(materialLock);
    return current;
}

std::shared_ptr<EVP_PKEY> readKey(const string &path) {
    FILE *f = fopen(path.c_str(), "re");
    if (!f) return nullptr;
    EVP_PKEY *k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    if (!k) return nullptr;
    return std::shared_ptr<EVP_PKEY>(k, PkeyFree());
}

bool configuredMachine(const string &machine) {
    ZqConfig *config = ZqConfig::current();
    if (!config) return false;
    ZqMachineStanza *stanza = config->findMachine(machine);
    if (!stanza) return false;
    stanza->rel_ref("MachineAuth::configuredMachine");
    return true;
}

}  // namespace

Settings Settings::fromConfig() {
    Settings s;
    s.paths = MachinePaths::fromConfig();
    s.machineName = Socket::localHostName();
    ZqConfig *config = ZqConfig::current();
    if (config && config->cluster()) {
        s.off = config->cluster()->boolValue(Kw::MACHINE_AUTHENTICATION_OFF);
        s.machineKnown = configuredMachine;
    }
    return s;
}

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
    TlsContext::Settings tls;
    tls.keyPath = settings.paths.keyPath;
    tls.certPath = settings.paths.certPath;
    tls.authorized = keys;
    tls.handshakeTimeoutMs = settings.handshakeTimeoutMs;
    tls.machineKnown = settings.machineKnown;
    std::shared_ptr<TlsContext> context = TlsContext::create(tls, why);
    if (!context) return -1;
    std::shared_ptr<EVP_PKEY> key = readKey(settings.paths.keyPath);
    if (!key) {
        why = string("cannot read the private key ") + settings.paths.keyPath;
        return -1;
    }
    {
        std::lock_guard<std::mutex> guard(materialLock);
        current.keys = keys;
        current.signingKey = key;
        current.machine = settings.machineName;
    }
    Connection::setGuard(std::make_shared<TlsGuard>(context));
    return 0;
}

void uninstall() {
    Connection::setGuard(nullptr);
    std::lock_guard<std::mutex> guard(materialLock);
    current = Material();
}

bool active() {
    return Connection::guard() != nullptr;
}

std::shared_ptr<const AuthorizedKeys> authorizedKeys() {
    return snapshot().keys;
}

int signUser(const PeerIdentity &user, std::vector<char> &out, string &why) {
    Material m = snapshot();
    return SignedCredential::sign(user, m.signingKey.get(), m.machine, time(nullptr), out, why);
}

int acceptUser(const std::vector<char> &wire, PeerIdentity &out, string &why) {
    Material m = snapshot();
    if (!m.keys) {
        why = "this daemon has no authorized machines to check the credential against";
        return -1;
    }
    return SignedCredential::verify(wire, *m.keys, seen, time(nullptr), out, why);
}
}  // namespace MachineAuth
