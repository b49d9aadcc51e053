/*
 * Keeps the execution daemon's side of a job step: its limits and identity, its status and usage
 * files, and its line to the starter process. initialize() fills these from the job and ties the
 * status file to the local machine's status; saveToFile() then writes the step's records through
 * that file. The starter's socket path and queue derive from its process id, are made on first use
 * and are dropped when the id changes. Lifetime is counted on the job, not on the step, and the
 * Hold guard takes and releases the step's locks.
 */
#include "startd/StartdStep.h"

#include <climits>
#include <ctime>

#include "runtime/base/Log.h"
#include "runtime/model/DispatchUsage.h"
#include "runtime/model/Job.h"
#include "runtime/model/Machine.h"
#include "runtime/model/Node.h"
#include "runtime/model/Status.h"
#include "runtime/model/Task.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/net/Connection.h"
#include "runtime/net/MachineQueue.h"
#include "runtime/net/StarterSockets.h"
#include "runtime/net/Socket.h"
#include "runtime/security/Credential.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/WallClockLimit.h"

namespace {
// Some task of the step holds its instance numbered 0.
bool holdsFirstInstance(Step &step) {
    // Each cursor starts at null to begin at the head of its list, so the inner ones are declared
    // anew for every node and task.
    UiList<Node>::cursor_t nodeCursor = nullptr;
    while (Node *node = step.nodes().next(nodeCursor)) {
        UiList<Task>::cursor_t taskCursor = nullptr;
        while (Task *task = node->tasks.next(taskCursor)) {
            UiList<TaskInstance>::cursor_t instanceCursor = nullptr;
            while (TaskInstance *instance = task->instances.next(instanceCursor))
                if (instance->index == 0) return true;
        }
    }
    return false;
}
}  // namespace

StartdStep::StartdStep(int flags) : flags_(flags) {
    dprintfx(D::ALWAYS, "inside StartdStep constructor for %ld \n",
             static_cast<long>(reinterpret_cast<intptr_t>(this)));
}

StartdStep::~StartdStep() {
    // The status outlives the step's file when its job is kept elsewhere.
    if (machineStatus_ && machineStatus_->statusFile() == statusFile_.get())
        machineStatus_->statusFile(nullptr);
    if (dispatchUsage_) {
        static const char *const label = "StartdStep::~StartdStep()";
        DispatchUsage *usage = dispatchUsage_;
        dispatchUsage_ = nullptr;
        const int count = usage->rel_ref(label);
        dprintfx(D::REFCOUNT | D::LOCKS,
                 "%s: DispatchUsage(%p) reference count decremented to %d\n", label,
                 static_cast<void *>(usage), count);
    }
    if (starterQueue_) starterQueue_->rel_ref("StartdStep::~StartdStep()");
    dprintfx(0x20000, "inside destructor for StartdStep %ld \n",
             static_cast<long>(reinterpret_cast<intptr_t>(this)));
}

Step *StartdStep::createStartdStep() { return new StartdStep(0); }

// The count belongs to the job, so a reference to one step keeps the whole job alive. A null step
// or a step without a job is logged and left uncounted, which rel_ref() mirrors.
void StartdStep::get_ref(StartdStep *step, const char *label) {
    if (!step || !step->job()) {
        dprintfx(D::LOCKS,
                 "%s: Attempt to get a reference on a NULL step or a step with a NULL job at "
                 "line %d\n",
                 label, __LINE__);
        return;
    }
    int count = step->job()->get_ref(label);
    dprintfx(D::LOCKS, "%s: Step %s reference count incremented to %d\n", label,
             step->id().c_str(), count);
}

void StartdStep::rel_ref(StartdStep *step, const char *label) {
    if (!step || !step->job()) {
        dprintfx(D::LOCKS,
                 "%s: Attempt to release a reference on a NULL step or a step with a NULL job at "
                 "line %d\n",
                 label, __LINE__);
        return;
    }
    // The id is copied first because releasing the last reference may destroy the job and this
    // step with it; step must not be used after the release.
    string id = step->id();
    int count = step->job()->rel_ref(label);
    dprintfx(D::LOCKS, "%s: Step %s reference count decremented to %d\n", label, id.c_str(),
             count);
}

int StartdStep::initialize(const string &executeDir) {
    return initializeFor(executeDir,
                         Startd::theStartd ? Startd::theStartd->localMachineName() : string());
}

// Returns 0 when the job holds a status for host and 1 when it does not. After 1 the identity,
// limits and file objects are already set, but there is no machine status or usage record.
int StartdStep::initializeFor(const string &executeDir, const string &host) {
    static const char *const label = "int StartdStep::initialize()";
    className_ = stepVars().className;
    if (job() && job()->credential()) {
        userId_ = job()->credential()->uid();
        userName_ = job()->credential()->userName();
    }
    // Must come before the two limits, since limitsFactor() multiplies by this count.
    initiatorCount_ = initiatorCount();
    taskCpuSoftLimit_ = limitsFactor(stepVars().taskCpuSoft);
    taskCpuHardLimit_ = limitsFactor(stepVars().taskCpuHard);
    statusFile_ = std::make_unique<StatusFile>(executeDir, id());
    usageFile_ = std::make_unique<UsageFile>(executeDir, id());

    // The lookup's reference is needed only while the machine's status is searched for, so it is
    // released straight afterwards.
    ZqMachine *local = Machine::find_machine(host, 1);
    machineStatus_ = local ? machineStatus(local) : nullptr;
    if (local) local->rel_ref("static ZqMachine* Machine::find_machine(const string&, int)");
    if (machineStatus_) {
        machineStatus_->statusFile(statusFile_.get());
        // A usage record that came with the job is kept.
        DispatchUsage *usage = machineStatus_->dispatchUsage();
        if (!usage) {
            usage = new DispatchUsage();
            machineStatus_->dispatchUsage(usage);
        }
        // The step takes a reference of its own beside the status's, which the destructor gives
        // back.
        holdDispatchUsage(usage, label);
        return 0;
    }
    MachineStatusList::cursor_t cursor = nullptr;
    ZqMachine *first = getFirstMachine(cursor);
    if (first)
        dprintfx(D::ALWAYS,
                 "%s:Initialize failed to retrieve machine status for step %s, machine %s. Wrong "
                 "machine \"%s\" was found in the job.\n",
                 label, id().c_str(), host.c_str(), first->name().c_str());
    else
        dprintfx(D::ALWAYS,
                 "%s:Initialize failed to retrieve machine status for step %s, machine %s. No "
                 "machine found in the job.\n",
                 label, id().c_str(), host.c_str());
    return 1;
}

void StartdStep::holdDispatchUsage(DispatchUsage *usage, const char *label) {
    // Holding the same record again must not raise its count, because the destructor releases it
    // just once. For a different record, the new reference is taken before the old one is dropped.
    if (usage == dispatchUsage_) return;
    const int count = usage->get_ref(label);
    dprintfx(D::REFCOUNT | D::LOCKS, "%s: DispatchUsage(%p) reference count incremented to %d\n",
             label, static_cast<void *>(usage), count);
    if (DispatchUsage *previous = dispatchUsage_) {
        const int left = previous->rel_ref(label);
        dprintfx(D::REFCOUNT | D::LOCKS,
                 "%s: DispatchUsage(%p) reference count decremented to %d\n", label,
                 static_cast<void *>(previous), left);
    }
    dispatchUsage_ = usage;
}

// Scales a per-initiator limit to the whole step: 3600 with 4 initiators gives 14400. INT64_MAX
// and negative values pass through unchanged.
int64_t StartdStep::limitsFactor(int64_t limit) const {
    if (limit == INT64_MAX || limit < 0 || initiatorCount_ == 1) return limit;
    // Dividing first detects the overflow without causing it: a limit of INT64_MAX / 2 with 4
    // initiators exceeds INT64_MAX / 4 and becomes INT64_MAX. The test for a positive count also
    // prevents a division by zero.
    if (initiatorCount_ > 0 && limit > INT64_MAX / initiatorCount_) return INT64_MAX;
    return limit * initiatorCount_;
}

void StartdStep::change_state(int state) {
    static const char *const label = "void StartdStep::change_state(int)";
    state_ = state;
    // The same second is stored in the step and stamped on the machine, so the two agree on when
    // the state changed.
    stateTimer_ = static_cast<int>(time(nullptr));
    if (StartdMachine *machine = StartdMachine::local(label)) {
        machine->timeStamp(stateTimer_);
        machine->rel_ref(label);
    }
}

// A step without a machine status, as before initialize() or after it failed, counts as not
// terminated.
bool StartdStep::isTerminated() const {
    return machineStatus_ && Status::isTerminatedCode(machineStatus_->state());
}

int StartdStep::isPrimaryNode() {
    // The answer is worked out once and kept; any value other than 0 or 1 means it is still open.
    // Call this only when the step's nodes and tasks are in place, since later changes to them are
    // not noticed.
    if (primaryNode_ == 0 || primaryNode_ == 1) return primaryNode_;
    // The parallel launcher's master is the task instance numbered 0.
    const bool launched = job() && job()->kind() == Job::INTERACTIVE;
    const bool primary = launched ? holdsFirstInstance(*this) : masterTask() != nullptr;
    primaryNode_ = primary ? 1 : 0;
    return primaryNode_;
}

// Replaces the step's place in the tree in memory only; the status file has it after the next
// saveToFile().
void StartdStep::setTreePosition(const string &parent, int level, int children,
                                 const std::vector<string> &nodes) {
    hierParent_ = parent;
    hierLevel_ = level;
    hierChildren_ = children;
    hierNodes_ = nodes;
}

string StartdStep::hierNodesText() const {
    string text;
    // Each name is followed by a blank, the last one too: nodes a and b give "a b ", and no nodes
    // give an empty text.
    for (const string &node : hierNodes_) text += node + " ";
    dprintfx(0x100000, "The child list stored is %s.\n", text.c_str());
    return text;
}

int StartdStep::saveToFile() {
    if (!statusFile_) return StatusFile::IO_ERROR;
    StatusFile &f = *statusFile_;
    const string scheddHost = job() ? job()->scheddHost() : string();
    // The initializers run in order and all of them run, so one failed record does not keep the
    // later ones from being written. Their results are judged together below.
    int results[] = {
        f.saveInt(REC_USER_ID, static_cast<int>(userId_)),
        f.saveInt64(REC_TASK_CPU_SOFT_LIMIT, taskCpuSoftLimit_),
        f.saveInt64(REC_TASK_CPU_HARD_LIMIT, taskCpuHardLimit_),
        f.saveInt(REC_INITIATOR_COUNT, initiatorCount_),
        f.saveInt64(REC_DISPATCH_TIME, dispatchTime()),
        f.saveInt(REC_PRIMARY_NODE, isPrimaryNode()),
        f.saveInt(REC_JOB_KEY, jobKey()),
        f.saveInt(REC_HIER_LEVEL, hierLevel_),
        f.saveInt(REC_HIER_STATE, hierState_),
        f.saveInt(REC_HIER_CHILDREN, hierChildren_),
        f.saveInt(REC_WALL_CLOCK_ENFORCED, wallClockEnforced_),
        f.saveInt(REC_ADAPTER_PREEMPTABLE, adapterPreemptable_),
        f.saveString(REC_CLASS_NAME, className_),
        f.saveString(REC_SCHEDD_HOST, scheddHost),
        f.saveString(REC_HIER_PARENT, hierParent_),
        f.saveString(REC_HIER_NODES, hierNodesText()),
    };
    // Any record's error fails the save.
    for (int rc : results)
        if (rc != StatusFile::OK) return StatusFile::IO_ERROR;
    return StatusFile::OK;
}

void StartdStep::setStarterPid(int pid) {
    std::lock_guard<std::mutex> guard(starterQueueLock_);
    // Setting the same pid again keeps the path and the queue. A new pid drops both, as they lead
    // to the old starter's socket, and the next use makes them afresh.
    if (starterPid_.exchange(pid) == pid) return;
    starterSocketPath_.clear();
    if (starterQueue_) starterQueue_->rel_ref("void StartdStep::setStarterPid(int)");
    starterQueue_ = nullptr;
}

string StartdStep::starterUnixPath() {
    std::lock_guard<std::mutex> guard(starterQueueLock_);
    if (starterSocketPath_.empty())
        starterSocketPath_ = StarterSockets::transactionPath(
            Startd::theStartd->starterCommDirectory(), static_cast<pid_t>(starterPid()));
    return starterSocketPath_;
}

MachineStreamQueue *StartdStep::unixStreamQueue() {
    // Fetched before the lock is taken: starterUnixPath() locks the same mutex, which is not
    // recursive, so calling it under the guard would deadlock.
    string path = starterUnixPath();
    std::lock_guard<std::mutex> guard(starterQueueLock_);
    // The step keeps the queue's first reference.
    if (!starterQueue_) starterQueue_ = new MachineStreamQueue(path.c_str());
    return starterQueue_;
}

// The machine argument is ignored; a step's transactions go to its starter over the local socket.
void StartdStep::enQueue(OutboundTransAction *tx, ZqMachine *) { unixStreamQueue()->enQueue(tx); }

// Opens a new connection on each call, to a different socket path than the queue uses, and hands
// it to the caller. Null means the socket could not be made or the starter did not accept in time.
std::unique_ptr<FileDesc> StartdStep::contact_starter() {
    const string path = StarterSockets::passedSocketPath(
        Startd::theStartd->starterCommDirectory(), static_cast<pid_t>(starterPid()));
    auto socket = std::make_unique<FileDesc>(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket->isOpen()) return nullptr;
    const int rc = Socket::connectUnixSocket(socket->fd(), path.c_str(), SOCK_STREAM,
                                             Connection::limits().connectTimeoutMs);
    // The connect helper reports failure as a negative errno, hence the sign change in the log: -2
    // is shown as errno 2.
    if (rc < 0) {
        dprintfx(D::ALWAYS, "STARTD_INIT: Job %s can't contact starter, errno = %d.\n",
                 id().c_str(), -rc);
        return nullptr;
    }
    return socket;
}

namespace {
Semaphore &lockOf(StartdStep &step, StartdStep::Lock which) {
    switch (which) {
        case StartdStep::Lock::Step: return step.stepLock();
        case StartdStep::Lock::Status: return step.statusLock;
        // The default stands for ChildrenStatus and gives every path a return value.
        default: return step.childrenStatusLock;
    }
}

const char *statusLockName(StartdStep::Lock which) {
    return which == StartdStep::Lock::Status ? "statusLock" : "childrenStatusLock";
}
}  // namespace

// Takes the chosen lock for the life of the object, and the step must outlive it. The first
// message is logged before the wait, so a thread stuck on the lock still shows what it is waiting
// for.
StartdStep::Hold::Hold(StartdStep &step, Lock which, const char *label, bool write, int line)
    : step_(step), which_(which), label_(label), line_(line), lock_(lockOf(step, which)) {
    const char *mode = write ? "write" : "read";
    if (which == Lock::Step)
        dprintfx(D::LOCKS, "%s-%d: Attempting to lock Step %s for %s, value = %d\n", label, line,
                 step.id().c_str(), mode, lock_.value());
    else
        dprintfx(D::LOCKS, "%s: Attempting to %s Status %s for %s, value = %d\n", label,
                 statusLockName(which), step.id().c_str(), mode, lock_.value());
    // p() takes the lock exclusively for writing and pr() takes a share for reading; the single
    // v() in the destructor ends either kind.
    write ? lock_.p() : lock_.pr();
    if (which == Lock::Step)
        dprintfx(D::LOCKS, "%s: Got Step %s lock, value = %d\n", label, mode, lock_.value());
    else
        dprintfx(D::LOCKS, "%s, : Got Status %s %s, value = %d\n", label, mode,
                 statusLockName(which), lock_.value());
}

StartdStep::Hold::~Hold() {
    if (which_ == Lock::Step)
        dprintfx(D::LOCKS, "%s-%d: Releasing lock on Step %s , value = %d\n", label_, line_,
                 step_.id().c_str(), lock_.value());
    else
        dprintfx(D::LOCKS, "%s: Releasing %s on Status %s , value = %d\n", label_,
                 statusLockName(which_), step_.id().c_str(), lock_.value());
    lock_.v();
    // Comes after v(), so that the reports go out without this hold on childrenStatusLock. It runs
    // after read holds as well as write holds.
    if (which_ == Lock::ChildrenStatus) step_.sendPendingTreeReports();
}
