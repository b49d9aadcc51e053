// Orders to execution daemons: the tree commands a step's machines get
// through a hierarchical communique (which machines need one, and the
// status each machine takes when it is ordered), the verification of a
// step read back at start-up, and the flat vacate order to every machine
// of a step.
#include "runtime/base/Log.h"
#include "runtime/model/Machine.h"
#include "runtime/net/CommandTable.h"
#include "runtime/net/HierarchicalCommunique.h"
#include "runtime/net/Socket.h"
#include "runtime/process/Routes.h"
#include "runtime/sync/Thread.h"
#include "schedd/LmDaemon.h"
#include "schedd/ScheddJobCmd.h"
#include "schedd/OrderedStatus.h"
#include "schedd/ScheddMachine.h"
#include "schedd/commands/StartdOrders.h"

namespace {
// Orders are worked out per machine and sent per list. sendCommands walks the machines of a step
// and passes each to getDestinationNodes, which puts the name in the order list, in the second
// list or in neither, and may change the machine's status before anything is sent. sendHierJobCmd
// then packs the lists into one command and starts a thread that sends it down the tree.
// verifyJobStatus enters the same path for steps whose state is not yet settled. queueVacateOrder
// stays outside it: it queues one transaction per machine through Routes and leaves the statuses
// alone.
constexpr int kRemove = 53, kVerify = 55, kVacate = 56, kComplete = 89, kPreempt = 95,
              kSignal = 219;
// A step whose remove needs no order to its machines.
constexpr int kRemoveWithoutOrders = 0x20000;

// The states in which a remove or vacate has to be ordered from the machine: 3 and 19 pass, while
// 0, 5, 14 and 17 do not.
bool outOnMachine(int c) { return (c >= 1 && c <= 4) || (c >= 18 && c <= 20); }

// A code without a name would give a null pointer, which must not reach a %s in the log call.
const char *nameOf(int code) {
    const char *name = transaction_name(code);
    return name ? name : "unknown";
}
}  // namespace

void LmDaemon::sendHierJobCmd(string &stepId, int code, Vector<string> &destinations,
                              Vector<string> *second, time_t dispatchTime, int *value) {
    static const char *const fn =
        "void LmDaemon::sendHierJobCmd(string&, int, Vector<string>&, Vector<string>*, time_t, int*)";
    auto *communique = new HierarchicalCommunique(ZQ_ROUTE_SCHEDD, ZQ_ROUTE_STARTD, 0);
    // The list text is built only if this log category is wanted, which spares a large step one
    // append per machine.
    if (Printer::defPrinter()->wants(D::HIERARCHICAL)) {
        string text;
        for (int i = 0; i < destinations.size(); ++i)
            text += string::format("[%d] %s ", i, destinations[i].c_str());
        dprintfx(D::HIERARCHICAL,
                 "%s: Instantiated Hierachical Communique with transaction %s for step %s. destination list = \" %s\"\n",
                 fn, nameOf(code), stepId.c_str(), text.c_str());
    }
    communique->destination(destinations);
    // The 1 is the preempt argument. The overload copies it into the command only for kPreempt, so
    // it has no effect for other codes.
    sendHierJobCmd(communique, stepId, code, second, dispatchTime, 1, value);
}

// Takes over the communique: on return it belongs to the sending thread or, if the thread did not
// start, has been deleted. The caller must not use it afterwards.
void LmDaemon::sendHierJobCmd(HierarchicalCommunique *communique, string &stepId, int code,
                              Vector<string> *second, time_t dispatchTime, int preempt,
                              int *value) {
    static const char *const fn =
        "void LmDaemon::sendHierJobCmd(HierarchicalCommunique*, String&, int, Vector<string>*, time_t, Boolean, int*)";
    HierJobCmd *command = HierJobCmd::createHierJobCmd();
    command->get_ref(fn);
    command->stepId = stepId;
    command->command = code;
    command->dispatchTime = dispatchTime;
    // valuePresent tells a missing value from a zero one: a null pointer gives 0 and 0, a pointer
    // to 0 gives 1 and 0.
    command->valuePresent = value ? 1 : 0;
    command->value = value ? *value : 0;
    // The command needs its own copy, because sendCommands clears its list as soon as this call
    // returns, while the thread may still be sending.
    if (second && second->size() > 0) command->failedNodes = new Vector<string>(*second);
    if (code == kPreempt) command->preempt = preempt;
    dprintfx(D::HIERARCHICAL,
             "H_JOBCMD: %s: Set ScheddJobCmd as data for HierarchicalCommunique for step %s.\n", fn,
             stepId.c_str());
    communique->data(command);
    communique->originator(Socket::localHostName());
    dprintfx(D::HIERARCHICAL, "H_JOBCMD: %s: HC originator is %s for step %s.\n", fn,
             communique->originator().c_str(), stepId.c_str());
    int rc = Thread::start(HierarchicalCommunique::rootSend, communique,
                           "HierarchicalCommunique::rootSend");
    if (rc < 0) {
        dprintfx(D::ALWAYS,
                 "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n", fn,
                 Thread::active_thread_count(), Thread::errorText(rc).c_str());
        delete communique;
    }
    command->rel_ref(fn);
}

// Returns 1 only if every machine visited gave 1. The &= keeps a 0 without ending the walk, so
// results of 1, 0, 1 give 0 and all three machines are still handled. With no machines it sends
// nothing and returns 1.
int LmDaemon::sendCommands(ScheddStep *record, LmStep *step, int code, int *value) {
    int result = 1;
    Vector<string> orders, second;
    string id = step->id();
    const time_t dispatched = static_cast<time_t>(step->dispatchTime());
    // Names in the second list alone do not cause a send. Both lists are emptied either way, so
    // that one cluster's names cannot leak into the next cluster's command.
    auto send = [&] {
        if (orders.size() > 0) sendHierJobCmd(id, code, orders, &second, dispatched, value);
        orders.clear();
        second.clear();
    };
    // Such a step gets a separate communique for each cluster that has machines to order, sent
    // before the walk goes on to the next cluster.
    if (step->isScaleAcross()) {
        LmStep::ClusterCursor cursor = nullptr;
        for (ZqMCluster *c = step->firstStepCluster(cursor); c; c = step->nextStepCluster(cursor)) {
            LmClusterAttribute *attribute = step->clusterAttribute(cursor);
            for (auto *link = attribute ? attribute->machines.associations.firstLink() : nullptr;
                 link; link = link->next) {
                if (!link->elem || !link->elem->object) continue;
                result &= getDestinationNodes(code, record,
                                              static_cast<ScheddMachine *>(link->elem->object),
                                              link->elem->attribute, orders, second);
            }
            send();
        }
        return result;
    }
    // Each machine's status from the walk itself: a look-up per machine
    // would make a large step's commands quadratic.
    Step::MachineStatusList::cursor_t at = nullptr;
    for (ZqMachine *m = step->getFirstMachine(at); m; m = step->getNextMachine(at))
        result &= getDestinationNodes(code, record, static_cast<ScheddMachine *>(m),
                                      at->elem->attribute, orders, second);
    send();
    return result;
}

// A 0 tells the caller that this machine is not yet finished with for the given code. Verify and
// signal return 1 even when they add an order. A code without a case, such as kPreempt, returns 1
// and adds nothing, as does a null machine or status.
int LmDaemon::getDestinationNodes(int code, ScheddStep *record, ScheddMachine *machine,
                                  Status *status, Vector<string> &orders, Vector<string> &second) {
    static const char *const fn =
        "int LmDaemon::getDestinationNodes(int, ScheddStep*, ScheddMachine*, Status*, Vector<string>&, Vector<string>&)";
    if (!machine || !status) return 1;
    const int c = status->state();
    const string &name = machine->name();
    const char *id = record->stepId().c_str();
    switch (code) {
        case kRemove:
            // These two states are settled here, without an order. For 14 the event comes first,
            // while the status still holds that state.
            if (c == 0 || c == 14) {
                if (c == 14) addVacateEvent(record, status);
                record->requeueStep(machine, status, Status::STATUS_REMOVED);
                second.insert(name);
                return 1;
            }
            if (c == 11 || c == 13) {
                second.insert(name);
                return 1;
            }
            // Tested after the states above, so machines in 0 or 14 are still marked removed for a
            // step with this flag; the others keep their status and count as done.
            if (record->step()->flags() & kRemoveWithoutOrders) return 1;
            if (outOnMachine(c)) {
                dprintfx(D::JOBFLOW, "%s: Step %s queueing remove order to %s.\n", fn, id,
                         name.c_str());
                record->requeueStep(machine, status, OrderedStatus::kRemoveOrdered);
                orders.insert(name);
            }
            // Also reached by states that get no order, such as 12: the machine joins neither
            // list, yet the result is 0.
            return 0;
        case kVerify:
            // Verification changes no status; it only splits the machines into those to ask and
            // those listed as needing no question.
            if (c == 0 || c == 11 || c == 13)
                second.insert(name);
            else
                orders.insert(name);
            return 1;
        case kVacate:
            if (c == 0) {
                second.insert(name);
                return 1;
            }
            // Back to idle without an order. State 13 is not among these: it falls through to the
            // return of 0 with nothing listed.
            if (c == 11 || c == 14) {
                if (c == 14) addVacateEvent(record, status);
                record->requeueStep(machine, status, Status::STATUS_IDLE);
                second.insert(name);
                return 1;
            }
            if (outOnMachine(c)) {
                dprintfx(D::JOBFLOW, "%s: Step %s queueing vacate order to %s.\n", fn, id,
                         name.c_str());
                record->requeueStep(machine, status, OrderedStatus::kVacateOrdered);
                orders.insert(name);
            } else if (c == 12 || c == 15) {
                second.insert(name);
            }
            return 0;
        case kComplete:
            // Completed at once, with no order. State 11 is left as it is, and any other state, 14
            // for example, gets the order and returns 0.
            if (c == 0 || c == 13) {
                record->requeueStep(machine, status, Status::STATUS_COMPLETED);
                return 1;
            }
            if (c == 11) return 1;
            orders.insert(name);
            return 0;
        case kSignal:
            orders.insert(name);
            return 1;
        default:
            return 1;
    }
}

void LmDaemon::verifyJobStatus(ScheddStep *record) {
    LmStep *step = record->step();
    dprintfx(D::ALWAYS, "verifyJobStatus: Verifying status of step %s with startd.\n",
             record->stepId().c_str());
    switch (step->state()) {
        // An idle step is reported as vacated, not as idle, and its machines are not asked.
        case Step::STATE_IDLE: tellCM(record, Step::STATE_VACATED); break;
        case Step::STATE_COMPLETED:
            tellCM(record, Step::STATE_COMPLETED, step->completionCode());
            break;
        case Step::STATE_REMOVED: tellCM(record, Step::STATE_REMOVED); break;
        case Step::STATE_NOT_RUN: tellCM(record, Step::STATE_NOT_RUN); break;
        default: sendCommands(record, step, kVerify, nullptr);
    }
}

void LmDaemon::queueVacateOrder(ScheddStep *record) {
    static const char *const label = "void LmDaemon::queueVacateOrder(ScheddStep*)";
    // Held over the whole loop, since each transaction is built from the record and an index into
    // its machine list. A null machine is skipped with continue, so the unlock is still reached.
    record->ShareLock("void ScheddStep::ShareLock(const char*)");
    for (int i = 0; i < record->machineCount(); ++i) {
        ZqMachine *m = record->machine(i);
        if (!m) {
            dprintfx(D::ALWAYS, "REJECT_PROC: %s unable to queue vacate order to %s.\n",
                     record->stepId().c_str(), "a machine not known");
            continue;
        }
        auto *t = new StartdVacateOutboundTransaction(record, i);
        // Keeps the transaction valid across the queueing call, whether or not it is accepted,
        // until rel_ref gives it up.
        t->get_ref(label);
        if (!Routes::queueToDaemon(m->name(), ZQ_ROUTE_STARTD, t))
            dprintfx(D::ALWAYS, "REJECT_PROC: %s unable to queue vacate order to %s.\n",
                     record->stepId().c_str(), m->name().c_str());
        t->rel_ref(label);
    }
    record->UnLock("void ScheddStep::ShareLock(const char*)");
}
