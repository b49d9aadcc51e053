/*
 * Turns what the calling thread's connection proved into a machine name, and falls back on the
 * caller's peer object only when that proof names neither a machine nor a local process.
 */
#include "runtime/net/PeerMachine.h"

#include "runtime/model/Machine.h"
#include "runtime/net/LocalPeer.h"
#include "runtime/net/PeerIdentity.h"
#include "runtime/net/Socket.h"
#include "runtime/security/MachineAuth.h"

namespace PeerMachine {

string of(Machine *peer, string &why) {
    const PeerIdentity &identity = currentPeerIdentity();
    switch (identity.source) {
        case PeerIdentity::Source::Machine:
            return identity.machine;
        case PeerIdentity::Source::LocalProcess:
            if (LocalPeer::allowed(identity.uid, LocalPeerRule::Privileged))
                return Socket::localHostName();
            why = string::format(
                "the local process runs as user id %d, not as root or the administrator",
                static_cast<int>(identity.uid));
            return string();
        default:
            break;
    }
    // A SignedUser identity lands here too, since it proves a user and not a machine.
    if (!MachineAuth::active() && peer) return peer->name();
    why = "the peer did not prove its machine";
    return string();
}

}  // namespace PeerMachine
