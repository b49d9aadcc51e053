// Where a step's machines stand in the tree its orders go down: the
// machines in the step's order are the tree's nodes, each node passing a
// communique on to its fan-out of children. A report an execution daemon
// sends for other machines may only speak for the machines of its own
// subtree (the ones it hears from, also when a node between them failed).
#pragma once

class Machine;
class ScheddStep;
class ZqMachine;

namespace StepTree {
// The index of machine m in the step's machine array, or -1.
int indexOf(ScheddStep *record, ZqMachine *m);
// Whether node lies at or below top in a tree of the given fan-out.
bool atOrBelow(int node, int top, int fanout);
// Whether machine m stands at or below the sender in the step's tree.
bool speaksFor(ScheddStep *record, ZqMachine *sender, ZqMachine *m);
// The machine the connection's peer proved it is (its certificate's), or
// null.
ZqMachine *provenSender(Machine *peer);
}  // namespace StepTree
