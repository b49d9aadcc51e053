// Machine names as the tree code compares them: this daemon's own, and
// whether two names (a name and an alias, say) are one registered machine.
#pragma once

#include "runtime/base/String.h"

namespace TreeMachines {
string localName();
bool sameMachine(const string &a, const string &b);
}  // namespace TreeMachines
