/*
 * Gives this daemon's machine name, empty without a Startd object, and compares two names by text
 * first, then by registered machine.
 */
#include "startd/TreeMachines.h"

#include "runtime/model/Machine.h"
#include "startd/Startd.h"

namespace TreeMachines {
string localName() {
    return Startd::theStartd ? Startd::theStartd->localMachineName() : string();
}

bool sameMachine(const string &a, const string &b) {
    // Keeps two empty names, such as localName() without a Startd object, from passing as one
    // machine.
    if (a.empty() || b.empty()) return false;
    if (a == b) return true;
    ZqMachine *m = Machine::get_machine(a);
    return m && m == Machine::get_machine(b);
}
}  // namespace TreeMachines
