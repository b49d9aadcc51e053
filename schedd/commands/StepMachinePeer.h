// Who may fetch what a step needs to run (its spooled executable, its
// job's credential): only a machine the step is assigned to, as the
// connection proved it. A local process counts for this machine when it
// runs as root or the administrator. Without machine authentication (a
// one-machine test cluster) the peer's machine name is all there is.
#pragma once

#include "runtime/base/String.h"

class Machine;
class Step;

namespace StepMachinePeer {
// Whether the current transaction's peer is one of the step's machines;
// why gets the reason when it is not.
bool isAssigned(Step *step, Machine *peer, string &why);
}  // namespace StepMachinePeer
