// Machine authentication of a daemon: installs the mutual-TLS guard over
// every TCP stream connection and the signing guard over every UDP
// datagram from this machine's material, and keeps the material that signs
// and checks user credentials. A daemon calls install at start-up; every
// daemon re-reads the authorized keys on SIGHUP (reload).
#pragma once

#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <vector>

#include "runtime/net/PeerIdentity.h"
#include "runtime/security/AuthorizedKeys.h"
#include "runtime/security/MachineMaterial.h"

namespace MachineAuth {
struct Settings {
    MachinePaths paths;
    // Only for a test cluster on one machine; logged as a warning.
    bool off = false;
    int handshakeTimeoutMs = 10000;
    // This machine's name, as its certificate proves it.
    string machineName;
    // Whether an authenticated machine may connect; null: every machine
    // with an authorized certificate.
    std::function<bool(const string &machine)> machineKnown;

    // From the configuration in force: the paths, the off switch, and
    // configured machines only once there is a configuration; with
    // remoteSchedds also the job-queue daemons of the multicluster's other
    // clusters (for the job-queue daemon, which alone serves them).
    static Settings fromConfig(bool remoteSchedds = false);
};

// 0, or -1 with why (the guard is then left as it was: a daemon that
// cannot authenticate must not go on unauthenticated).
int install(const Settings &settings, string &why);
// Removes the guards and the material (tests, shutdown).
void uninstall();
// Re-reads the authorized-keys directory of the installed material: new
// certificates are accepted and removed ones refused from then on
// (connections already authenticated stay). 0 re-read, 1 nothing is
// installed, -1 with why (the set in force is kept). A re-read is logged.
int reload(string &why);

// Whether the guards are on.
bool active();
std::shared_ptr<const AuthorizedKeys> authorizedKeys();

// Signs a credential for a local user of this machine (proved by its
// socket) that the user's command carries to another machine.
int signUser(const PeerIdentity &user, std::vector<char> &out, string &why);
// Checks a credential that arrived from another machine; once only.
int acceptUser(const std::vector<char> &wire, PeerIdentity &out, string &why);
}  // namespace MachineAuth
