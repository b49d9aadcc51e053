/*
 * Decides what a trimmed send lets through: elements are admitted or refused one at a time by
 * subtype, and a flat list of codes selects the fields.
 */
#include "tests/model/ModelRoutes.h"

namespace model_sample {

TrimmingTransaction::TrimmingTransaction(const char *machine, const char *stepId,
                                         std::vector<int> wanted)
    : machine_(machine), stepId_(stepId) {
    for (int code : wanted) wanted_.insert(code);
}

int TrimmingTransaction::enableRoute(Element *e) {
    if (!e) return 0;
    switch (e->sub_type()) {
        case ZQ_TYPE_MACHINE:
            return static_cast<ZqMachine *>(e)->name() == machine_;
        case ZQ_TYPE_STEP:
            return static_cast<Step *>(e)->id() == stepId_;
        case ZQ_TYPE_NODE: {
            Node *node = static_cast<Node *>(e);
            // One matching assignment is enough. For node-b.example, a node assigned to node-a and
            // node-b is admitted, one assigned only to node-c is not.
            for (auto *link = node->machineUsages().associations.firstLink(); link;
                 link = link->next)
                if (link->elem && link->elem->object && link->elem->object->name() == machine_)
                    return 1;
            return 0;
        }
        default:
            return 1;
    }
}

std::vector<int> trimmedJobFields() {
    // One list serves the job, its steps and their variables, since the transaction has a single
    // specification vector.
    std::vector<int> codes;
    for (int code = ZQ_JobId; code <= ZQ_JobExecutables; ++code) codes.push_back(code);
    codes.push_back(ZQ_JobSteps);
    // The step's own fields and parts.
    for (int code = ZQ_StepId; code <= ZQ_StepUsageTotal; ++code) codes.push_back(code);
    for (int code = ZQ_StepVarsFlags; code <= ZQ_StepVarsLimits; ++code) codes.push_back(code);
    return codes;
}

}  // namespace model_sample
