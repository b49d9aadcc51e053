#include "schedd/commands/StepMachinePeer.h"

#include <cstring>

#include "runtime/model/Machine.h"
#include "runtime/model/Step.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/net/LocalPeer.h"
#include "runtime/net/PeerIdentity.h"
#include "runtime/net/Socket.h"
#include "runtime/security/MachineAuth.h"
#include "schedd/commands/ScheddTransActions.h"

namespace StepMachinePeer {
namespace {
bool isThisMachine(const string &name) {
    return ScheddFilter::sameMachine(name, Socket::localHostName()) || name == "localhost" ||
           strncmp(name.c_str(), "127.", 4) == 0 || name == "::1";
}

bool names(const string &stepMachine, const string &candidate) {
    return ScheddFilter::sameMachine(stepMachine, candidate) ||
           (isThisMachine(candidate) && isThisMachine(stepMachine));
}

// The machine the peer proved to be; empty with why when it proved none.
string provedMachine(Machine *peer, string &why) {
    const PeerIdentity &identity = currentPeerIdentity();
    switch (identity.source) {
        case PeerIdentity::Source::Machine:
            return identity.machine;
        case PeerIdentity::Source::LocalProcess:
            if (LocalPeer::allowed(identity.uid, LocalPeerRule::Privileged))
                return Socket::localHostName();
            why = string::format(
                "the local process runs as user id %d, not as root or the "
                "administrator",
                static_cast<int>(identity.uid));
            return string();
        default:
            break;
    }
    if (!MachineAuth::active() && peer) return peer->name();
    why = "the peer did not prove its machine";
    return string();
}
}  // namespace

bool isAssigned(Step *step, Machine *peer, string &why) {
    if (!step) {
        why = "there is no step";
        return false;
    }
    const string candidate = provedMachine(peer, why);
    if (candidate.empty()) return false;
    Step::MachineStatusList::cursor_t cursor = nullptr;
    for (ZqMachine *m = step->getFirstMachine(cursor); m; m = step->getNextMachine(cursor))
        if (names(m->name(), candidate)) return true;
    why = string::format("%s is not a machine of the step", candidate.c_str());
    return false;
}
}  // namespace StepMachinePeer
