// A machine's authentication material: its private key (mode 0600), a
// self-signed certificate whose common name is the machine's name, and the
// authorized-keys directory that holds the certificates of the cluster's
// machines (this machine's own among them). Other machines' certificates
// are copied into the directory by the administrator.
#pragma once

#include "runtime/base/String.h"

struct MachinePaths {
    string keyPath;
    string certPath;
    string authorizedKeysDir;

    // The paths the configuration in force names (the keyword defaults
    // before the first configuration).
    static MachinePaths fromConfig();
};

namespace MachineMaterial {
constexpr int kCertificateDays = 3650;

// Creates the material for machine. Existing material is never replaced:
// when the key or the certificate exists the answer is -1 and nothing is
// written. 0 on success; message tells what was made or what failed (it
// never holds key material).
int create(const MachinePaths &paths, const string &machine, string &message);

// The file name of a machine's certificate in the authorized-keys
// directory.
string authorizedName(const string &machine);
}  // namespace MachineMaterial
