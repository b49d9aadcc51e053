// What a tree job command changes of a step's place in the tree: the open
// status collection is closed before the command changes what it waits
// for, and the children the job-queue daemon knows to have failed count as
// having reported, so that the collection does not wait for them.
#include "runtime/base/Log.h"
#include "runtime/model/Machine.h"
#include "runtime/model/Status.h"
#include "runtime/net/HierarchicalCommunique.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"

void StartdStep::cleanHierarchicalStatus() {
    failedChildren_.clear();
    if (hierState_ != Status::STATUS_UNSET) resetHierarchicalStatus();
}

void StartdStep::anyChildrenFailed(const Vector<string> *failed) {
    if (!failed || failed->size() < 1 || hierChildren_ < 1) return;
    Startd *d = Startd::theStartd;
    if (!d) return;
    // This node's place among the order's destinations gives its children:
    // node i passes the order to nodes k*(i+1) .. k*(i+1)+k-1.
    const string self = d->localMachineName();
    size_t own = 0;
    while (own < hierNodes_.size() && Machine::nameCompare(hierNodes_[own], self) != 0) ++own;
    if (own == hierNodes_.size()) return;
    const size_t k = HierarchicalCommunique::kDefaultFanout;
    for (size_t c = k * (own + 1); c < k * (own + 2) && c < hierNodes_.size(); ++c) {
        const string &child = hierNodes_[c];
        bool named = false;
        for (int i = 0; i < failed->size() && !named; ++i)
            named = Machine::nameCompare((*failed)[i], child) == 0;
        bool known = false;
        for (const string &f : failedChildren_) known = known || f == child;
        if (!named || known) continue;
        failedChildren_.push_back(child);
        dprintfx(0x200000, "H_Failed_Child: The child node (%s) would not update status.\n",
                 child.c_str());
        if (hierState_ == Status::STATUS_UNSET) continue;
        ++hierReportCount_;
        if (hierReportCount_ == hierChildren_) sendHierarchicalStatus(0);
    }
}
