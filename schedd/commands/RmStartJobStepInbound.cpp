/*
 * Receives an external scheduler's request to start a step, checks in turn that the step is known,
 * the sender is permitted and the step is idle, then writes the chosen machines and CPUs into the
 * step and lets the daemon start it. do_command drives the exchange: decode, look up, lock,
 * decide, unlock, answer, release. assign_resources resolves every machine before it changes the
 * step, then fills the node, task and machine lists through the helpers. The result code begins as
 * a refusal and is replaced only by a more specific outcome, so a request that decodes gets one
 * answer.
 */
#include "schedd/commands/RmStartJobStepInbound.h"

#include <cerrno>
#include <ctime>

#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/model/Machine.h"
#include "runtime/model/Node.h"
#include "runtime/model/RmStartJobStepParms.h"
#include "runtime/model/Task.h"
#include "runtime/net/PeerIdentity.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/LmDaemon.h"
#include "schedd/LmStep.h"
#include "schedd/commands/AdminInbound.h"

namespace {
constexpr const char *kLabel = "RmStartJobStepCommand->findStep";
// kNotFound and kNotIdle also choose the log text in answer when sending fails. Any other code but
// kRefused comes straight from initiateStepStart.
constexpr int kNotFound = -2, kNotIdle = -3, kRefused = -1;

bool fromRootOrAdministrator() {
    // The name comes from the connection's identity and not from the request, so the data sent
    // cannot claim another user.
    const PeerIdentity &peer = currentPeerIdentity();
    return peer.isUser() && (peer.userName == "root" || isClusterAdministrator(peer.userName));
}

CpuUsage *cpuUsageOf(const RmStartJobStepParms::Task &task) {
    auto *usage = new CpuUsage;
    for (int cpu : task.cpus) usage->cpus.insert(cpu);
    return usage;
}

// The machine joins the node with its task count and its tasks' CPUs.
void addMachine(Node &node, ZqMachine *m, const RmStartJobStepParms::MachineEntry &entry) {
    Node::MachineUsages::cursor_t at = nullptr;
    // The link's attribute is the usage record of this node and machine pair, so the count and
    // CPUs are set there and not on the machine itself.
    NodeMachineUsage *usage = node.machineUsages().insert_last(m, at)->elem->attribute;
    usage->count = entry.taskCount;
    SimpleVector<CpuUsage *> cpus(0, 5);
    // Tasks that name no CPUs add no usage: 4 tasks of which 2 name CPUs give two usages, while
    // count still holds the entry's full task count.
    for (const RmStartJobStepParms::Task &t : entry.tasks)
        if (!t.cpus.empty()) cpus.insert(cpuUsageOf(t));
    // The usage takes the only references on the new CPU usages.
    usage->cpuUsages(cpus);
}

// One instance of task on the machine: an instance without a machine
// takes it, else a new one.
void placeInstance(Task &task, ZqMachine *m) {
    // Each call fills one gap. With two unplaced instances and three calls, the first two calls
    // give those a machine and the third appends a new instance.
    UiList<TaskInstance>::cursor_t at = nullptr;
    while (TaskInstance *instance = task.instances.next(at))
        if (!instance->machine()) {
            instance->setMachine(m);
            return;
        }
    auto *instance = new TaskInstance;
    instance->setMachine(m);
    task.instances.append(instance);
}

// A node with a task other than the master that starts count instances
// per machine.
Task *workerTaskFor(LmStep &step, int count, Node *&node) {
    UiList<Node>::cursor_t nodes = nullptr;
    // node is both loop variable and output: on a match it is left at the owner of the returned
    // task, otherwise it ends null. The first match wins, so two entries with the same count share
    // a node.
    while ((node = step.nodes().next(nodes))) {
        UiList<Task>::cursor_t tasks = nullptr;
        while (Task *task = node->tasks.next(tasks))
            if (task->type != Task::MASTER && task->initiators == count) return task;
    }
    return nullptr;
}

bool addToMachineList(LmStep &step, ZqMachine *m) {
    Step::MachineStatusList::cursor_t at = nullptr;
    if (!step.machineList().find(m, at)) step.machineList().insert_last(m, at);
    return true;
}
}  // namespace

// Turns the stream from decoding to sending. Only the send decides status_, so a refusal that
// reaches the sender is still a completed transaction.
void RmStartJobStepInboundTransaction::answer(int code) {
    stream_->encode();
    status_ = stream_->route(code) && stream_->endofrecord(1) ? 1 : 0;
    if (status_) return;
    if (code == kNotFound || code == kNotIdle)
        dprintfx(D::ALWAYS, "Could not send ack after receiving start job step parms, errno=%d.\n",
                 errno);
    else
        dprintfx(D::ALWAYS, "Could not send ack after receiving registration data, errno=%d.\n",
                 errno);
}

bool RmStartJobStepInboundTransaction::assign_resources(LmStep *step, RmStartJobStepParms *request) {
    const char *id = step->id().c_str();
    const std::vector<RmStartJobStepParms::MachineEntry> entries = request->machines();
    if (!request->networks().empty()) {
        // The step keeps no network usages: a start that needs them is
        // refused rather than made without them.
        dprintfx(D::ALWAYS,
                 "Resource Manager JOB_START: Step %s: network usages are not kept by this "
                 "daemon; the step is not started.\n",
                 id);
        return false;
    }
    // An unknown machine is found here, before the step is changed. machines[i] stays paired with
    // entries[i] in the code below.
    std::vector<ZqMachine *> machines;
    for (const RmStartJobStepParms::MachineEntry &e : entries) {
        ZqMachine *m = Machine::get_machine(e.name);
        if (!m) {
            dprintfx(D::ALWAYS, "Resource Manager JOB_START: Step %s: machine %s is not known.\n",
                     id, e.name.c_str());
            return false;
        }
        machines.push_back(m);
    }
    const int type = step->jobType();
    Task *master = step->masterTask();
    // These types start one task on one machine. Only the first entry is used, cut to one task: 3
    // entries of 4 tasks end as a single master instance on the first machine.
    if (type == 0 || type == 4) {
        Node *node = step->nodes().first();
        Task *task = master ? master : (node ? node->tasks.first() : nullptr);
        if (!node || !task) {
            dprintfx(D::ALWAYS, "Resource Manager JOB_START: Step %s has no task to start.\n", id);
            return false;
        }
        task->type = Task::MASTER;
        RmStartJobStepParms::MachineEntry first = entries.front();
        first.taskCount = 1;
        if (first.tasks.size() > 1) first.tasks.resize(1);
        addMachine(*node, machines.front(), first);
        placeInstance(*task, machines.front());
        return addToMachineList(*step, machines.front());
    }
    if (type != 1 && type != 5) return true;  // a step of no such kind takes nothing
    for (size_t i = 0; i < entries.size(); ++i) {
        Node *node = nullptr;
        Task *worker = workerTaskFor(*step, entries[i].taskCount, node);
        if (!worker) {
            dprintfx(D::ALWAYS,
                     "Resource Manager JOB_START: Step %s has no node of %d tasks per machine "
                     "for %s.\n",
                     id, entries[i].taskCount, entries[i].name.c_str());
            // Entries before this one may already be in the step. If the third of three finds no
            // worker, the first two are taken back here.
            step->removeDispatchData();
            return false;
        }
        addMachine(*node, machines[i], entries[i]);
        for (int t = 0; t < entries[i].taskCount; ++t) placeInstance(*worker, machines[i]);
        addToMachineList(*step, machines[i]);
    }
    // The master is placed on the first machine besides the workers already there. A step without
    // a job counts as not interactive.
    if (master && !(step->job() && step->job()->isInteractive()))
        placeInstance(*master, machines.front());
    return true;
}

void RmStartJobStepInboundTransaction::do_command() {
    dprintfx(D::GENERAL, "Got start Job Step command\n");
    RmStartJobStepParms *request = new RmStartJobStepParms;
    request->get_ref(__PRETTY_FUNCTION__);
    stream_->decode();
    Element *into = request;
    // Decoding must have filled this very object, hence the comparison of the pointers; the
    // content is checked only after a complete decode. A failure here sends no answer.
    if (!Element::route_decode(*stream_, into) || into != request || !request->verify_content()) {
        dprintfx(D::ALWAYS, "Could not receive start job step parms, errno=%d.\n", errno);
        status_ = 0;
        request->rel_ref(__PRETTY_FUNCTION__);
        return;
    }
    const string id = request->stepId;
    dprintfx(D::COMMAND | D::ALWAYS,
             "@@@ RmStartJobStep: Step id %s received from Resource Manager Api Process.\n",
             id.c_str());
    LmDaemon *daemon = LmDaemon::theLmDaemon;
    ScheddStep *record = daemon ? daemon->registry().findStep(id, kLabel) : nullptr;
    LmStep *step = record ? record->step() : nullptr;
    // One hold covers the state test, the resource changes and the start, so others that take this
    // lock cannot come in between them.
    if (record) record->Lock(kLabel);
    int code = kRefused;
    if (!step) {
        dprintfx(D::ALWAYS, "JOB_START:  Step %s cannot be found in Schedd.\n", id.c_str());
        code = kNotFound;
    } else if (!fromRootOrAdministrator()) {
        dprintfx(D::ALWAYS,
                 "Resource Manager JOB_START: Step %s is not started: the sender is neither root "
                 "nor an administrator.\n",
                 id.c_str());
    } else if (step->state() != Step::STATE_IDLE) {
        dprintfx(D::ALWAYS,
                 "Resource Manager JOB_START:  Step  %s whose state is %s  cannot be started.\n",
                 id.c_str(), Step::stateName(step->state()));
        code = kNotIdle;
    } else if (assign_resources(step, request)) {
        step->setDispatchTime(static_cast<int64_t>(time(nullptr)));
        code = daemon->initiateStepStart(record, step);
        // Without a job key the start never began (every other refusal
        // removes the dispatch itself): the idle step is left as it was, so
        // that the next request does not add its resources to these.
        if (code == -4) step->removeDispatchData();
    }
    // The answer goes once the step's lock is free: the sender may be slow
    // to read it.
    if (record) record->UnLock(kLabel);
    answer(code);
    // The record is still referenced while the answer is sent, although its lock is already free.
    if (record) record->rel_stepRef(kLabel);
    request->freeResource();
    request->rel_ref(__PRETTY_FUNCTION__);
}
