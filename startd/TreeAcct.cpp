// A step's accounting collection in a tree of execution daemons: each
// machine's status with its own copy of that machine's dispatch usage,
// gathered in hierAcctList like the status (TreeStatus.cpp) and sent in one
// HierarchicalAcct (160) once this node and each immediate child have
// reported. It has no forced send and holds no job reference.
#include <algorithm>

#include "runtime/base/Log.h"
#include "runtime/model/DispatchUsage.h"
#include "runtime/model/Job.h"
#include "runtime/model/Machine.h"
#include "runtime/model/Status.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/net/HierarchicalCommunique.h"
#include "startd/Startd.h"
#include "startd/TreeMachines.h"
#include "startd/StartdStep.h"
#include "startd/commands/TreeReports.h"

namespace {
using TreeMachines::localName;
constexpr uint64_t kJobFlow = 0x100000;
constexpr uint64_t kTree = 0x200000;

// Matches by text or by registered machine, so an alias counts as the same name. If name is not
// registered, the text alone decides.
bool listed(const std::vector<string> &names, const string &name) {
    ZqMachine *m = Machine::get_machine(name);
    return std::any_of(names.begin(), names.end(), [&](const string &n) {
        return n == name || (m && Machine::get_machine(n) == m);
    });
}

// The association's status takes status and a copy of its usage.
void takeAcct(Status &into, const Status &status, bool assign) {
    if (assign) into.update(status);
    // A new usage object is filled from the source, so the collected status does not lean on the
    // usage object of the status passed in. Without a source usage it stays as constructed.
    auto *usage = new DispatchUsage();
    if (status.dispatchUsage()) usage->dup(*status.dispatchUsage());
    into.dispatchUsage(usage);
}
}  // namespace

// Records this machine's accounting and counts the node once. The data is stored before the check
// for a repeat, so a later update replaces the earlier one without being counted again.
void StartdStep::updateHierarchicalAcct(Status &status) {
    static const char *const label = "void StartdStep::updateHierarchicalAcct(Status&)";
    const string self = localName();
    ZqMachine *me = Machine::find_machine(self, 1);
    if (!me) return;
    MachineStatusSet::cursor_t c = nullptr;
    if (!hierAcctList.find(me, c)) {
        // The new pair goes to the head of the list, which is why firstLink then yields its
        // cursor.
        hierAcctList.associations.insert_first(new MachineStatusSet::AttributedAssociation(me));
        c = hierAcctList.associations.firstLink();
    }
    takeAcct(*c->elem->attribute, status, true);
    me->rel_ref(label);
    if (listed(acctReportedChildren_, self)) {
        dprintfx(kJobFlow, "H_ACCT_UPDATE: Accounting update from local node is received, again. \n");
        return;
    }
    // -1 means that nothing is counted yet. Starting at failed children minus 1 makes the count
    // reach hierChildren_ when this node and its children are all in: with 3 children, 1 of them
    // failed, it starts at 0, this node makes it 1, and the other two make it 2 and 3. A node
    // without children sends at once, at 0.
    if (acctReportCount_ == -1) acctReportCount_ = static_cast<int>(failedChildren_.size()) - 1;
    ++acctReportCount_;
    acctReportedChildren_.push_back(self);
    if (acctReportCount_ == hierChildren_) {
        dprintfx(kTree,
                 "H_ACCT_UPDATE: Accounting update from local node is received and from all "
                 "children is received.\n");
        sendHierarchicalAcct();
    } else {
        dprintfx(kTree,
                 "H_ACCT_UPDATE: Accounting update form local node is received. But not yet from "
                 "all children.\n");
    }
}

// Takes over the pairs of a child's report, then counts the child if a pair was accepted and the
// child is immediate, not failed and not yet counted. Pairs are stored before these checks, so a
// report that is not counted still updates hierAcctList.
void StartdStep::mergeChildAcct(const string &child, MachineStatusSet &pairs) {
    bool merged = false;
    for (auto *link = pairs.associations.firstLink(); link && link->elem && link->elem->object;
         link = link->next) {
        ZqMachine *m = link->elem->object;
        Status *t = link->elem->attribute;
        if (!t) continue;
        dprintfx(kTree, "H_ACCT_RECEIVE:The accounting recieved from the machine (%s).\n",
                 m->name().c_str());
        if (!atOrBelow(m->name(), child)) {
            dprintfx(D::ALWAYS,
                     "H_ACCT_RECEIVE: %s Startd on %s does not report for machine %s, which is "
                     "not below it in the step's tree.\n",
                     id().c_str(), child.c_str(), m->name().c_str());
            continue;
        }
        MachineStatusSet::cursor_t c = nullptr;
        if (!hierAcctList.find(m, c)) {
            hierAcctList.associations.insert_first(new MachineStatusSet::AttributedAssociation(m));
            c = hierAcctList.associations.firstLink();
        }
        takeAcct(*c->elem->attribute, *t, true);
        merged = true;
    }
    const int fanout = HierarchicalCommunique::kDefaultFanout;
    // Turns the child formula of the start order around: with a fanout of 4, node 9 has the parent
    // 9 / 4 - 1 = 1.
    const bool immediate = treeIndexOf(child) / fanout - 1 == treeIndexOf(localName());
    // A failed child is already in the count through failedChildren_; counting it again would
    // trigger the send too early.
    if (!merged || !immediate || listed(failedChildren_, child)) return;
    if (listed(acctReportedChildren_, child)) {
        dprintfx(D::ALWAYS, "H_ACCT_RECEIVE: Accounting update is received for a child (%s) again\n",
                 child.c_str());
        return;
    }
    if (acctReportCount_ == -1) acctReportCount_ = static_cast<int>(failedChildren_.size()) - 1;
    ++acctReportCount_;
    acctReportedChildren_.push_back(child);
    if (acctReportCount_ == hierChildren_) {
        dprintfx(kTree, "H_ACCT_RECEIVE: Accounting update is received from all children.\n");
        sendHierarchicalAcct();
    } else {
        dprintfx(kTree, "H_ACCT_RECEIVE: Accounting update is not received from all children yet.\n");
    }
}

// Sends the collection to the parent when the level is above 0, otherwise to the schedd host, and
// closes it. Without a usable destination it logs and still clears, so that collection is dropped
// and not retried.
void StartdStep::sendHierarchicalAcct() {
    const char *sid = id().c_str();
    const string schedd = job() ? job()->scheddHost() : string();
    if (hierLevel_ > 0) {
        if (hierParent_.empty()) {
            dprintfx(D::ALWAYS, "H_ACCT_SEND: The parent node is NOT assigned.\n");
        } else if (!TreeRoutes::known(hierParent_)) {
            dprintfx(D::ALWAYS, "H_ACCT_SEND: Step %s unable to queue Hierarchical accounting to %s.\n",
                     sid, hierParent_.c_str());
        } else {
            auto *t = new HierarchicalAcctOutboundTransaction(id(), schedd);
            dprintfx(kJobFlow, "H_ACCT_SEND: Accounting update to parent Startd at (%s).\n",
                     hierParent_.c_str());
            // The pairs have to be appended before clearHierarchicalAcct empties the list.
            t->appendAll(hierAcctList, true);
            TreeRoutes::toStartd(hierParent_, t);
        }
    } else if (schedd.empty()) {
        dprintfx(D::ALWAYS, "H_ACCT_SEND: Step %s unable to queue Hierarchical Accounting to %s.\n",
                 sid, schedd.c_str());
    } else {
        auto *t = new HierarchicalAcctOutboundTransaction(id(), schedd);
        dprintfx(kJobFlow, "H_ACCT_SEND: Accounting update to schedd (%s) .\n", schedd.c_str());
        t->appendAll(hierAcctList, true);
        TreeRoutes::toSchedd(schedd, t);
    }
    clearHierarchicalAcct();
}

// failedChildren_ is left alone, so the next collection starts with those children counted again.
void StartdStep::clearHierarchicalAcct() {
    acctReportCount_ = -1;
    hierAcctList.clearList();
    acctReportedChildren_.clear();
}
