// A step's status collection in a tree of execution daemons: this
// machine's status and the reports of its subtree are gathered in
// hierStatusList and sent in one HierarchicalStatus (158) once this node
// and each immediate child have reported (a failed child counts as
// reported). The open collection holds a job reference, and its state is
// kept in record 27 of the status file.
#include <algorithm>
#include <ctime>

#include "runtime/base/Log.h"
#include "runtime/model/HierarchicalData.h"
#include "runtime/model/Job.h"
#include "runtime/model/Machine.h"
#include "runtime/model/Status.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/net/HierarchicalCommunique.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/sync/Thread.h"
#include "startd/Startd.h"
#include "startd/TreeMachines.h"
#include "startd/StartdStep.h"
#include "startd/StarterTable.h"
#include "startd/commands/TreeReports.h"

namespace {
using TreeMachines::localName;
using TreeMachines::sameMachine;
constexpr uint64_t kJobFlow = 0x100000;
constexpr uint64_t kTree = 0x200000;
constexpr int kVerify = 55;
constexpr const char *kCollectionLabel = "StartdStep::hierarchicalStatusCollection";


bool listed(const std::vector<string> &names, const string &name) {
    return std::any_of(names.begin(), names.end(),
                       [&](const string &n) { return sameMachine(n, name); });
}

int now() { return static_cast<int>(time(nullptr)); }
}  // namespace

// A parent name is needed at level 0 too. With one set, a node at level 2 without children is in
// the tree as a leaf, while a node at level 0 without children is not.
bool StartdStep::inTree() const {
    return !(hierParent_.empty() || (hierLevel_ == 0 && hierChildren_ <= 0));
}

// The position in the start order, from which parent and children are computed, or -1 for a name
// that is not in it. Aliases match as well.
int StartdStep::treeIndexOf(const string &machine) const {
    for (size_t i = 0; i < hierNodes_.size(); ++i)
        if (sameMachine(hierNodes_[i], machine)) return static_cast<int>(i);
    return -1;
}

bool StartdStep::atOrBelow(const string &machine, const string &top) const {
    // The start order's tree: node i passes it on to the nodes
    // fanout*(i+1) .. fanout*(i+1)+fanout-1.
    const int fanout = HierarchicalCommunique::kDefaultFanout;
    // Climbs from machine to its parents until the index is no longer above top's; a parent's
    // index is always lower, so the climb ends. With a fanout of 4, node 37 goes to 37 / 4 - 1 = 8
    // and then to 1, so it is below 8 and 1 but not below 2.
    int node = treeIndexOf(machine);
    const int t = treeIndexOf(top);
    // An unknown top has to be refused here: with t at -1 the climb would end at -1 from every
    // node and answer true.
    if (node < 0 || t < 0) return false;
    while (node > t) node = node / fanout - 1;
    return node == t;
}

bool StartdStep::belowHere(const string &machine) const {
    return !sameMachine(machine, localName()) && atOrBelow(machine, localName());
}

// 1 while host has not been counted in this collection, 0 afterwards, which keeps a repeated
// report from being counted twice.
int StartdStep::newStatusUpdate(const string &host) const {
    return listed(reportedChildren_, host) ? 0 : 1;
}

void StartdStep::addReportedChild(const string &host) { reportedChildren_.push_back(host); }

void StartdStep::clearReportedChildren() { reportedChildren_.clear(); }

// Opens the collection with the state of the first report. After a reset the count is -1; failed
// children are added at once, and this node's own report makes up for the -1. With 2 children, 1
// of them failed, it goes 0, 1, 2 and is complete. Returns the outcome of saving the state, 0
// without a status file; the collection is open even if the write failed.
int StartdStep::openHierarchicalStatus(int state) {
    hierState_ = state;
    get_ref(this, kCollectionLabel);
    // Remembers that the reference is owed, so that whichever path closes the collection gives it
    // back once.
    collectionRef_ = true;
    hierReportCount_ += static_cast<int>(failedChildren_.size());
    int rc = 0;
    if (statusFile_) rc = statusFile_->saveInt(REC_HIER_STATE, hierState_);
    if (rc == StatusFile::IO_ERROR)
        dprintfx(D::ALWAYS,
                 "%s: Failed to write Hierarchcial Status to Status file for step (%s).\n",
                 "int StartdStep::openHierarchicalStatus(int)", id().c_str());
    return rc;
}

// Stores this machine's status and counts the node once; a repeated update still replaces the
// stored status. The collection goes out when the count is complete, or at once during shutdown.
void StartdStep::updateHierarchicalStatus(Status &status) {
    static const char *const label = "void StartdStep::updateHierarchicalStatus(Status&)";
    const string self = localName();
    ZqMachine *me = Machine::find_machine(self, 1);
    if (!me) return;
    MachineStatusSet::cursor_t c = nullptr;
    if (!hierStatusList.find(me, c)) {
        // This machine's pair goes first in the report.
        hierStatusList.associations.insert_first(new MachineStatusSet::AttributedAssociation(me));
        c = hierStatusList.associations.firstLink();
    }
    c->elem->attribute->update(status);
    me->rel_ref(label);
    // Has to come before the sends below, which do nothing while the state is unset.
    if (hierState_ == Status::STATUS_UNSET) openHierarchicalStatus(status.state());
    hierStatusTime_ = now();
    if (newStatusUpdate(self)) {
        ++hierReportCount_;
        addReportedChild(self);
    } else {
        dprintfx(kJobFlow,
                 "H_STATUS_UPDATE: Status update from local node is received. But status is "
                 "already updated from local node .\n");
    }
    if (Startd::theStartd && Startd::theStartd->shuttingDown()) {
        dprintfx(kTree,
                 "H_STATUS_UPDATE: Status update received from local node for step %s during "
                 "shutdown.\n",
                 id().c_str());
        // Forced: the report bypasses the parent, goes to the schedd host and does not wait for
        // the children.
        sendHierarchicalStatus(1);
    } else if (hierReportCount_ == hierChildren_) {
        dprintfx(kTree,
                 "H_STATUS_UPDATE: Status update received from local node  and from all children "
                 "for step %s.\n",
                 id().c_str());
        sendHierarchicalStatus(0);
    } else {
        dprintfx(kTree,
                 "H_STATUS_UPDATE: Status update received from local node for step %s. But not "
                 "yet from all children.\n",
                 id().c_str());
    }
}

// Any state passes during verification or when no state was ordered. Otherwise it has to be the
// ordered state or a terminated one.
bool StartdStep::acceptsChildStatus(int state) const {
    return hierVerify_ == 1 || hierOrderedState_ == Status::STATUS_UNSET ||
           Status::isTerminatedCode(state) || state == hierOrderedState_;
}

// Merges the pairs a child sent, then counts the child if it is immediate, not failed and not yet
// counted. The answer is 0 only when saving the state on opening failed; refused pairs are logged
// and skipped without changing it.
int StartdStep::mergeChildStatus(const string &child, MachineStatusSet &pairs) {
    int ok = 1;
    for (auto *link = pairs.associations.firstLink(); link && link->elem && link->elem->object;
         link = link->next) {
        ZqMachine *m = link->elem->object;
        Status *t = link->elem->attribute;
        if (!t) continue;
        dprintfx(kTree, "H_STATUS_RECEIVE:The Status recieved from the machine (%s) is (%s).\n",
                 m->name().c_str(), Status::stateName(t->state()));
        // A child speaks only for its own subtree.
        if (!atOrBelow(m->name(), child)) {
            dprintfx(D::ALWAYS,
                     "H_STATUS_RECEIVE: %s Startd on %s does not report for machine %s, which is "
                     "not below it in the step's tree.\n",
                     id().c_str(), child.c_str(), m->name().c_str());
            continue;
        }
        MachineStatusSet::cursor_t c = nullptr;
        if (!hierStatusList.find(m, c)) hierStatusList.insert_last(m, c);
        c->elem->attribute->update(*t);
        // The first accepted pair opens the collection and gives it its state; the pairs after it
        // find it open and skip the call.
        if (hierState_ == Status::STATUS_UNSET &&
            openHierarchicalStatus(t->state()) == StatusFile::IO_ERROR)
            ok = 0;
    }
    if (hierState_ == Status::STATUS_UNSET) return ok;
    hierStatusTime_ = now();
    const int fanout = HierarchicalCommunique::kDefaultFanout;
    // A report from deeper in the tree updates the list but not the count, which is compared with
    // the number of immediate children.
    const bool immediate = treeIndexOf(child) / fanout - 1 == treeIndexOf(localName());
    // A failed child was counted when it was reported failed.
    if (!immediate || listed(failedChildren_, child)) return ok;
    if (!newStatusUpdate(child)) {
        dprintfx(D::ALWAYS, "H_STATUS_RECEIVE: Status update is received form a child (%s) again.\n",
                 child.c_str());
        return ok;
    }
    ++hierReportCount_;
    addReportedChild(child);
    if (hierReportCount_ == hierChildren_) {
        dprintfx(kTree, "H_STATUS_RECEIVE: Status updates from all children are received.\n");
        sendHierarchicalStatus(0);
    } else {
        dprintfx(kTree, "H_STATUS_RECEIVE: Status update from all children is not received yet.\n");
    }
    return ok;
}

// Closes the collection and queues its report, which sendPendingTreeReports sends later. Without
// force a level above 0 reports to the parent, any other case to the schedd host. If the
// destination is unusable, the report is deleted and the collected statuses are dropped, but the
// collection closes all the same.
void StartdStep::sendHierarchicalStatus(int force) {
    const char *sid = id().c_str();
    if (hierState_ == Status::STATUS_UNSET) {
        dprintfx(kJobFlow, "H_STATUS_SEND: Step %s NO Status is collected.\n", sid);
        return;
    }
    const string schedd = job() ? job()->scheddHost() : string();
    auto *t = new HierarchicalStatusOutboundTransaction(id(), schedd, dispatchTime());
    const int flags = startdFlags();
    // Has to be worked out before clearReportedChildren below, because it asks whether this node's
    // own report has been counted.
    const bool last =
        !(flags & SF_RECONSTRUCTED) && isTerminated() && !newStatusUpdate(localName());
    // The step's end here: its accounting goes now, ahead of the status,
    // for no report of it can come in once the step has left the table
    // (a child's later one goes to the job-queue daemon).
    if (last && acctReportCount_ != -1) sendHierarchicalAcct();
    if ((flags & SF_HIC_LIST) && Startd::theStartd)
        Startd::theStartd->starterTable().removeHicEntry(this);
    // A step whose place in the tree could not be read back (level -1)
    // reports to its job-queue daemon: its parent is not known to wait for it.
    const bool toParent = !force && hierLevel_ > 0;
    if (toParent && hierParent_.empty()) {
        dprintfx(D::ALWAYS, "H_STATUS_SEND: The parent node is NOT assigned.\n");
        delete t;
        t = nullptr;
    } else if (toParent && !TreeRoutes::known(hierParent_)) {
        dprintfx(D::ALWAYS, "H_STATUS_SEND: Step %s unable to queue Hierarchical Status to %s.\n",
                 sid, hierParent_.c_str());
        delete t;
        t = nullptr;
    } else if (!toParent && schedd.empty()) {
        dprintfx(D::ALWAYS, "H_STATUS_SEND: Step %s unable to queue Hierarchical Status to %s.\n",
                 sid, schedd.c_str());
        delete t;
        t = nullptr;
    } else if (toParent) {
        dprintfx(kJobFlow, "H_STATUS_SEND: Status update to parent Startd at (%s).\n",
                 hierParent_.c_str());
    } else {
        dprintfx(kJobFlow, "H_STATUS_SEND: Status update to schedd (%s) .\n", schedd.c_str());
    }
    if (t) t->appendAll(hierStatusList, false);
    // A last entry is queued even without a report, because sendPendingTreeReports still has to
    // take the step out of the starter table.
    if (t || last) {
        std::lock_guard<std::mutex> guard(pendingReportsLock_);
        pendingReports_.push_back({t, toParent, last});
    }
    resetHierarchicalStatus();
    hierStatusList.clearList();
    clearReportedChildren();
    // Given back after the last use of the members here, since this reference may be what keeps
    // the step alive.
    if (collectionRef_) {
        collectionRef_ = false;
        rel_ref(this, kCollectionLabel);
    }
}

// Sends what sendHierarchicalStatus queued. The queue is swapped out under the lock and worked off
// without it, so the routing calls do not run with the lock held and each entry is taken once.
void StartdStep::sendPendingTreeReports() {
    std::vector<PendingTreeReport> reports;
    {
        std::lock_guard<std::mutex> guard(pendingReportsLock_);
        reports.swap(pendingReports_);
    }
    const int flags = startdFlags();
    // In the chain below removeEntry runs for a last entry even if its report is null. The report
    // is marked only if the entry was removed and SF_STARTED is set, and the marking has to
    // precede the handover to TreeRoutes.
    for (const PendingTreeReport &p : reports) {
        // This machine's last report of the step: the step leaves the
        // table, and the shutdown waits until the report has gone.
        if (p.last && Startd::theStartd && Startd::theStartd->starterTable().removeEntry(this) &&
            (flags & SF_STARTED) && p.report)
            p.report->setCountsActiveStep();
        if (!p.report) continue;
        if (p.toParent)
            TreeRoutes::toStartd(hierParent_, p.report);
        else
            TreeRoutes::toSchedd(job() ? job()->scheddHost() : string(), p.report);
    }
}

// Sets the fields back to a closed collection, with the count at -1. The pairs, the reported
// children and the reference are not touched here. The unset state is saved too, so that the
// status file does not go on showing an open collection.
void StartdStep::resetHierarchicalStatus() {
    hierReportCount_ = -1;
    hierStatusTime_ = 0;
    hierVerify_ = 0;
    hierState_ = Status::STATUS_UNSET;
    hierOrderedState_ = Status::STATUS_UNSET;
    if (statusFile_ && statusFile_->saveInt(REC_HIER_STATE, hierState_) == StatusFile::IO_ERROR)
        dprintfx(D::ALWAYS, "%s: Failed to write Hierarchcial Status to Status file for step (%s).\n",
                 "void StartdStep::resetHierarchicalStatus()", id().c_str());
}

// Closes an open collection without sending it. The failed children are forgotten even when none
// is open, so they do not count in the next one.
void StartdStep::cleanHierarchicalStatus() {
    failedChildren_.clear();
    if (hierState_ == Status::STATUS_UNSET) return;
    resetHierarchicalStatus();
    clearReportedChildren();
    if (collectionRef_) {
        collectionRef_ = false;
        rel_ref(this, kCollectionLabel);
    }
}

// Marks the named immediate children as failed and counts them as reported in the accounting and
// status collections that are open, which can complete and send them. Other names are ignored.
void StartdStep::anyChildrenFailed(const Vector<string> *failed) {
    static const char *const label = "void StartdStep::anyChildrenFailed(Vector<string>*)";
    if (!failed || failed->size() == 0) {
        dprintfx(kJobFlow, "%s: Failure node list is empty.\n", label);
        return;
    }
    std::vector<string> names;
    for (int i = 0; i < failed->size(); ++i) names.push_back((*failed)[i]);
    const int fanout = HierarchicalCommunique::kDefaultFanout;
    // Children are consecutive in the start order: with a fanout of 4, node 1 starts at 4 * 2 = 8,
    // so 3 children are nodes 8, 9 and 10.
    const int first = fanout * (treeIndexOf(localName()) + 1);
    for (int i = 0; i < hierChildren_; ++i) {
        // The immediate children of this node in the start order's tree.
        const int node = first + i;
        if (node < 0 || node >= static_cast<int>(hierNodes_.size())) break;
        const string &child = hierNodes_[static_cast<size_t>(node)];
        // A child already marked is skipped, or a repeated list would count it twice.
        if (!listed(names, child) || listed(failedChildren_, child)) continue;
        failedChildren_.push_back(child);
        dprintfx(kTree, "H_Failed_Child: The child node (%s) would not update status.\n",
                 child.c_str());
        // The increment runs only if the tests before it hold. While the count is -1 nothing is
        // added, because the first accounting report starts from failedChildren_, which now
        // includes this child.
        if (!listed(acctReportedChildren_, child) && acctReportCount_ != -1 &&
            ++acctReportCount_ == hierChildren_)
            sendHierarchicalAcct();
        // Same rule for the status: a child that has reported is not counted again, and a
        // collection not yet open picks the child up in openHierarchicalStatus.
        if (newStatusUpdate(child) && hierState_ != Status::STATUS_UNSET &&
            ++hierReportCount_ == hierChildren_)
            sendHierarchicalStatus(0);
    }
}

// Asks this node and its subtree to report their status again. Answers 1 once the forwarding
// thread has started, and 0 if no collection was open or the command or the thread could not be
// created.
int StartdStep::reCollectHierStatus() {
    static const char *const label = "int StartdStep::reCollectHierStatus()";
    if (hierState_ == Status::STATUS_UNSET) {
        dprintfx(kJobFlow, "%s: No need to recollect status from children.\n", label);
        return 0;
    }
    // The next report opens the collection again; a reference of an
    // earlier daemon's collection was never taken here.
    hierState_ = Status::STATUS_UNSET;
    if (collectionRef_) {
        collectionRef_ = false;
        rel_ref(this, kCollectionLabel);
    }
    auto *c = new HierarchicalCommunique(ZQ_ROUTE_SCHEDD, ZQ_ROUTE_STARTD, 0);
    dprintfx(kTree, "%s:HierarchicalCommunique object is created.\n", label);
    // This node first, then its subtree: each reports its status again.
    const string self = localName();
    for (const string &node : hierNodes_) {
        // Leaves out ancestors, siblings and their subtrees. The order of hierNodes_ is kept, and
        // as descendants have higher indexes, this node comes first.
        if (!sameMachine(node, self) && !belowHere(node)) continue;
        c->destination(node);
        dprintfx(kTree, "%s: The child (%s) is added to destination list.\n", label, node.c_str());
    }
    HierJobCmd *verify = HierJobCmd::createHierJobCmd();
    if (!verify) {
        dprintfx(D::ALWAYS, "%s:Unable to create HierarchicalCommunique object.\n", label);
        delete c;
        return 0;
    }
    verify->get_ref(label);
    verify->stepId = id();
    verify->command = kVerify;
    verify->dispatchTime = dispatchTime();
    c->data(verify);
    verify->rel_ref(label);
    if (job()) c->originator(job()->scheddHost());
    // After a successful start the thread works on c, so it is no longer touched here; only a
    // failed start leaves it to be deleted.
    if (Thread::start(&HierarchicalCommunique::forward, c, "Send Hierarchical Message") < 0) {
        delete c;
        return 0;
    }
    return 1;
}
