/*
 * Decides whether a sender may speak for another machine by turning both into positions in the
 * step's machine list and climbing the tree from one towards the other.
 */
#include "schedd/StepTree.h"

#include "runtime/model/Machine.h"
#include "runtime/net/HierarchicalCommunique.h"
#include "runtime/net/PeerMachine.h"
#include "schedd/ScheddStep.h"

namespace StepTree {
int indexOf(ScheddStep *record, ZqMachine *m) {
    for (int i = 0; m && i < record->machineCount(); ++i)
        if (record->machine(i) == m) return i;
    return -1;
}

// With fan-out 2, node 6 climbs to 2 and then 0, so it is below 2 but not below 1, where the climb
// overshoots.
bool atOrBelow(int node, int top, int fanout) {
    if (node < 0 || top < 0 || fanout < 1) return false;
    // Node i's children are fanout*(i+1) .. fanout*(i+1)+fanout-1, so its
    // parent is node/fanout - 1 (-1: the originator).
    while (node > top) node = node / fanout - 1;
    return node == top;
}

bool speaksFor(ScheddStep *record, ZqMachine *sender, ZqMachine *m) {
    // A machine missing from the list has index -1, which atOrBelow refuses.
    return atOrBelow(indexOf(record, m), indexOf(record, sender),
                     HierarchicalCommunique::kDefaultFanout);
}

ZqMachine *provenSender(Machine *peer) {
    string why;
    const string name = PeerMachine::of(peer, why);
    return name.empty() ? nullptr : Machine::get_machine(name);
}
}  // namespace StepTree
