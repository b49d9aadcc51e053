/*
 * Decides whether a connection's peer is one of a step's machines: PeerMachine::of turns the peer
 * into a name, and isAssigned walks the step's machine list until a name matches.
 */
#include "schedd/commands/StepMachinePeer.h"

#include "runtime/model/Machine.h"
#include "runtime/model/Step.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/net/PeerMachine.h"
#include "schedd/commands/ScheddTransActions.h"

namespace StepMachinePeer {
namespace {
bool names(const string &stepMachine, const string &candidate) {
    // Names that sameMachine tells apart still match when both stand for this machine.
    return ScheddFilter::sameMachine(stepMachine, candidate) ||
           (ScheddFilter::isThisMachine(candidate) && ScheddFilter::isThisMachine(stepMachine));
}
}  // namespace

bool isAssigned(Step *step, Machine *peer, string &why) {
    if (!step) {
        why = "there is no step";
        return false;
    }
    const string candidate = PeerMachine::of(peer, why);
    if (candidate.empty()) return false;
    Step::MachineStatusList::cursor_t cursor = nullptr;
    for (ZqMachine *m = step->getFirstMachine(cursor); m; m = step->getNextMachine(cursor))
        if (names(m->name(), candidate)) return true;
    why = string::format("%s is not a machine of the step", candidate.c_str());
    return false;
}
}  // namespace StepMachinePeer
