// The proved identity a test hands the code under test: user name with
// uid, proved by source, on machine "alpha".
#pragma once

#include <sys/types.h>

#include "runtime/net/PeerIdentity.h"

inline PeerIdentity testIdentity(PeerIdentity::Source source, const char *name, uid_t uid) {
    PeerIdentity id;
    id.source = source;
    id.uid = uid;
    id.machine = "alpha";
    id.userName = name;
    return id;
}
