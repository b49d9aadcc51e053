/*
 * Turns the start, end, suspension and preemption of a step's processes into state changes on one
 * Status record and on the step's task instances. statusRec finds that record and keeps it;
 * without a match the record updates are skipped. New step states go through changeStepState,
 * which parks them in beforePreempt_ while the step is preempted, until stepTerminated,
 * stepUnpreempt or stepComplete puts the parked state into the record. The completion methods read
 * a child's wait status, log it, add its usage and then choose messages and states.
 * processStartupFailed has to run before a prolog's completion method, which looks for the mark it
 * leaves.
 */
#include "starter/StatusMgr.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "runtime/base/Catalog.h"
#include "runtime/base/Log.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/model/Machine.h"
#include "runtime/model/Node.h"
#include "runtime/model/Status.h"
#include "runtime/model/Step.h"
#include "runtime/model/Task.h"
#include "runtime/net/Socket.h"
#include "runtime/store/StatusFile.h"
#include "starter/JobMgr.h"
#include "starter/Starter.h"
#include "starter/StarterOutbound.h"
#include "starter/StarterProcess.h"

// Falls back to the first task of the first node when no task is marked as master. A null step or
// one without nodes gives null, so callers must check the result.
Task *masterTaskOf(Step *step) {
    if (!step) return nullptr;
    if (Task *t = step->masterTask()) return t;
    Node *node = step->nodes().first();
    return node ? node->tasks.first() : nullptr;
}

// Each inner cursor starts again at null, which makes the walk begin at the head of every node's
// and every task's list. The step must not be null here, unlike in masterTaskOf.
void forEachTaskInstance(Step *step, const std::function<void(TaskInstance *)> &fn) {
    UiList<Node>::cursor_t nc = nullptr;
    while (Node *node = step->nodes().next(nc)) {
        UiList<Task>::cursor_t tc = nullptr;
        while (Task *task = node->tasks.next(tc)) {
            UiList<TaskInstance>::cursor_t ic = nullptr;
            while (TaskInstance *i = task->instances.next(ic)) fn(i);
        }
    }
}

namespace {
const char *taskStateName(int code) {
    static const char *const names[] = {"INITIAL",  "READY",   "RUNNING", "EXITED",
                                        "REJECTED", "REMOVED", "VACATED", "SYSTEM_REMOVED"};
    // The names are indexed by the TaskState values 0 to 7, so a new state needs its name at the
    // same position; a code outside that range gives UNKNOWN.
    return code >= 0 && code < 8 ? names[code] : "UNKNOWN";
}
}  // namespace

StatusMgr::StatusMgr(Step *step, StatusFile *file, JobMgr *mgr)
    : step_(step), file_(file), mgr_(mgr) {}

// The first machine entry that matches this host is cached in status_ and used from then on. A
// failed search is not remembered, so the next call looks again.
Status *StatusMgr::statusRec() {
    if (status_ || !step_) return status_;
    string here = Socket::localHostName();
    // The execution daemon names this host by its machine stanza, which may
    // be found by an alias of the stanza only.
    string stanza;
    if (ZqConfig *config = ZqConfig::current())
        if (ZqMachineStanza *machine = config->findMachine(here)) stanza = machine->name();
    Step::MachineStatusList &list = step_->machineList();
    for (auto *link = list.associations.firstLink(); link; link = link->next) {
        auto *a = link->elem;
        // Three tests are tried in turn: the exact host name, an alias the machine answers to, and
        // the name of the configuration stanza found for this host. The last counts only if a
        // stanza was found, and entries without a machine or a status are passed over.
        if (a && a->object && a->attribute &&
            (a->object->name() == here || a->object->answersTo(here) ||
             (!stanza.empty() && Machine::nameCompare(a->object->name(), stanza) == 0))) {
            status_ = a->attribute;
            break;
        }
    }
    return status_;
}

int StatusMgr::state() {
    Status *s = statusRec();
    return s ? s->state() : 0;
}

// Without a record the step counts as not terminated, so callers go on as if it were still live.
bool StatusMgr::terminated() {
    Status *s = statusRec();
    return s && s->isTerminated();
}

void StatusMgr::setMessage(const string &text, int level) {
    if (Status *s = statusRec()) s->setMessage(text, level);
}

void StatusMgr::message(int level, int number, const char *fallback, ...) {
    char buf[8192];
    va_list ap;
    va_start(ap, fallback);
    // The catalog text takes the place of the fallback, so both must use the same conversions in
    // the same order. Text beyond 8191 characters is cut off.
    vsnprintf(buf, sizeof buf, Catalog::format(19, number, fallback), ap);
    va_end(ap);
    setMessage(string(buf), level);
}

void StatusMgr::stepInitialization() {
    // The status is kept in the step's status file as it changes, for the
    // execution daemon that takes the step up after a restart.
    if (Status *s = statusRec()) s->statusFile(file_);
    setTasksStatus(TaskState::INITIAL);
}

void StatusMgr::saveNoCheckpoint() {
    // Without these the daemon cannot take the step up from its file; they
    // go to it in one rewrite.
    int saved = file_->saveTogether([this] {
        for (int item = StepItem::CKPT_PENDING; item <= StepItem::CKPT_RETURN_CODE; ++item)
            file_->saveInt(item, 0);
    });
    if (saved != 0)
        dprintfx(D::ALWAYS, "Cannot save items %d to %d in the status file %s.\n",
                 StepItem::CKPT_PENDING, StepItem::CKPT_RETURN_CODE, file_->path().c_str());
}

// The flag is kept in memory and in the status file together, so that restore finds an epilog
// still owed. It is 1 from the start of prolog processing until epilogComplete sets it to 0.
void StatusMgr::runEpilog(int flag) {
    epilogPending_ = flag;
    file_->saveInt(StepItem::EPILOG_PENDING, flag);
}

void StatusMgr::runUeEpilog(int flag) {
    ueEpilogPending_ = flag;
    file_->saveInt(StepItem::UE_EPILOG_PENDING, flag);
}

bool StatusMgr::preempted() {
    return state() == Status::STATUS_PREEMPTED;
}

// While the step is preempted the record keeps showing that, and only beforePreempt_ moves. For
// example, a running step that is preempted and whose program then ends gets beforePreempt_
// changed from RUNNING to COMPLETED, and stepUnpreempt later puts COMPLETED into the record.
void StatusMgr::changeStepState(int code) {
    Status *s = statusRec();
    if (!s) return;
    if (s->state() == Status::STATUS_PREEMPTED) {
        dprintfx(D::ALWAYS,
                 "%s Step is in preempted state. Previous status changed from %s to %s.\n",
                 Starter::step_id, Status::stateName(beforePreempt_), Status::stateName(code));
        beforePreempt_ = code;
        return;
    }
    dprintfx(D::ALWAYS, "%s Step status changed from %s to %s.\n", Starter::step_id,
             Status::stateName(s->state()), Status::stateName(code));
    s->state(code);
}

void StatusMgr::changeTaskState(TaskInstance *instance, int code) {
    dprintfx(D::ALWAYS, "%s Task status changed from %s to %s (task id = %d).\n", Starter::step_id,
             taskStateName(instance->state), taskStateName(code), instance->taskId);
    instance->state = code;
}

// Sets every instance whatever state it was in, even one that has already ended; the two branches
// differ only in the log line.
void StatusMgr::setTasksStatus(int code) {
    forEachTaskInstance(step_, [&](TaskInstance *i) {
        if (i->state == code)
            dprintfx(D::ALWAYS, "%s Task status set to %s (task id = %d).\n", Starter::step_id,
                     taskStateName(code), i->taskId);
        else
            changeTaskState(i, code);
    });
}

bool StatusMgr::allInstancesIn(int state) {
    // Stays true when the step has no instances at all, so taskStarted then takes the step
    // straight to RUNNING.
    bool all = true;
    forEachTaskInstance(step_, [&](TaskInstance *i) {
        if (i->state != state) all = false;
    });
    return all;
}

void StatusMgr::logExit(const char *line, int status) {
    // Splits a raw wait status: the low seven bits are the signal, the next bit the core dump
    // flag, the second byte the exit code. Exit code 3 arrives as 768 and logs 0, 0, 3; status 139
    // logs signal 11 with a core dump.
    dprintfx(D::ALWAYS, line, Starter::step_id, status & 0x7f, (status & 0x80) ? 1 : 0,
             (status >> 8) & 0xff);
}

void StatusMgr::accumUsage(StarterProcess *p) {
    if (Status *s = statusRec()) s->accumRusage(*p);
}

bool StatusMgr::prologComplete(StarterProcess *p) {
    // State 1 is the mark of processStartupFailed: the program itself did not run, so its wait
    // status says nothing about the prolog and is neither logged nor saved.
    if (prologState_ == 1) {
        stepTerminated(Status::STATUS_REMOVED);
        return false;
    }
    prologState_ = 2;
    prologStatus_ = p->waitStatus();
    logExit("%s Prolog exited, termsig = %d, coredump = %d, retcode = %d\n", prologStatus_);
    accumUsage(p);
    // The exit status is saved before the check for a terminated step, so it is on record even if
    // an order ended the step during the prolog. In that case the terminated state stays and no
    // failure message replaces the step's own.
    mgr_->environment().setPrologExitStatus(prologStatus_, file_);
    if (terminated()) return false;
    return prologSucceeded(prologStatus_, mgr_->prologPath(),
                           "%s: The prolog program, %s, terminated with a signal %d.\n");
}

bool StatusMgr::uePrologComplete(StarterProcess *p) {
    if (uePrologState_ == 1) {
        stepTerminated(Status::STATUS_REMOVED);
        return false;
    }
    uePrologState_ = 2;
    uePrologStatus_ = p->waitStatus();
    logExit("%s User environment prolog exited, termsig = %d, coredump = %d, retcode = %d\n",
            uePrologStatus_);
    accumUsage(p);
    mgr_->environment().setUePrologExitStatus(uePrologStatus_, file_);
    if (terminated()) return false;
    return prologSucceeded(uePrologStatus_, mgr_->uePrologPath(),
                           "%s: The prolog program, %s, was terminated by a signal %d.\n");
}

// Both prologs end the step alike when their program failed; only the
// signal text differs between them.
bool StatusMgr::prologSucceeded(int status, const string &path, const char *signalText) {
    // A signal has to be tested first, since WEXITSTATUS has meaning only for a child that exited.
    // Either failure ends the step as REMOVED; true is returned for exit code 0 alone.
    const char *prog = programName();
    if (WIFSIGNALED(status)) {
        message(2, 9, signalText, prog, path.c_str(), WTERMSIG(status));
        stepTerminated(Status::STATUS_REMOVED);
        return false;
    }
    if (WEXITSTATUS(status) != 0) {
        message(2, 8, "%s: The prolog program, %s, exited with an exit status of %d.\n", prog,
                path.c_str(), WEXITSTATUS(status));
        stepTerminated(Status::STATUS_REMOVED);
        return false;
    }
    return true;
}

// Returns the step state that fits the failure and leaves it to the caller to apply it; only the
// prolog marks and the instance's state are changed here. An epilog that cannot start still gives
// COMPLETED, because the step's work is already over, and its text is kept as the message.
int StatusMgr::processStartupFailed(StarterProcess *p, const string &text) {
    switch (p->type()) {
        case StarterProcess::PROLOG:
            prologState_ = 1;
            return Status::STATUS_REJECTED;
        case StarterProcess::UE_PROLOG:
            uePrologState_ = 1;
            return Status::STATUS_REJECTED;
        case StarterProcess::CHECK_PRIV:
            return Status::STATUS_REJECTED;
        case StarterProcess::PROGRAM:
        case StarterProcess::TASK:
            if (TaskInstance *i = p->instance()) {
                // The count decides between the two outcomes: with startedTasks_ at 2 or more,
                // other tasks are already under way and the step is removed; at 0 or 1 it is
                // rejected.
                if (startedTasks_ > 1) {
                    i->state = TaskState::REMOVED;
                    return Status::STATUS_REMOVED;
                }
                i->state = TaskState::REJECTED;
            }
            return startedTasks_ > 1 ? Status::STATUS_REMOVED : Status::STATUS_REJECTED;
        case StarterProcess::EPILOG:
        case StarterProcess::UE_EPILOG:
            setMessage(text, 2);
            dprintfx(D::ALWAYS, "%s %s\n", Starter::step_id, text.c_str());
            return Status::STATUS_COMPLETED;
        default:
            return Status::STATUS_REJECTED;
    }
}

int StatusMgr::setupComplete() {
    changeStepState(Status::STATUS_READY);
    setTasksStatus(TaskState::READY);
    if (preempted()) return 0;
    return sendStatusStartd() ? 1 : 0;
}

void StatusMgr::taskStarted(TaskInstance *instance) {
    // Counted even if the step has already been terminated, because masterTaskCompleted takes one
    // off for this child whatever the step's state is.
    ++startedTasks_;
    dprintfx(D::ALWAYS, "%s taskStarted: number of started tasks = %d.\n", Starter::step_id,
             startedTasks_);
    if (terminated()) {
        // An order ended the step while its task was being started: the
        // terminated state is the one the step keeps and reports.
        dprintfx(D::ALWAYS, "%s The step stays in its terminated state (%s).\n", Starter::step_id,
                 Status::stateName(state()));
        return;
    }
    if (instance) changeTaskState(instance, TaskState::RUNNING);
    // With two instances, the first start leaves the other one READY and gives STARTED; the second
    // start gives RUNNING.
    int next = allInstancesIn(TaskState::RUNNING) ? Status::STATUS_RUNNING : Status::STATUS_STARTED;
    forEachTaskInstance(step_, [&](TaskInstance *i) {
        if (i->state != TaskState::RUNNING)
            dprintfx(D::ALWAYS, "%s Update status: found task with status of %s (task id = %d).\n",
                     Starter::step_id, taskStateName(i->state), i->taskId);
    });
    if (next != state()) {
        bool wasPreempted = preempted();
        changeStepState(next);
        // A preempted step has only its parked state changed, so there is nothing new to report;
        // stepUnpreempt sends the status once the step is back.
        if (!wasPreempted) sendStatusStartd();
    }
}

void StatusMgr::masterRunning(TaskInstance *instance) {
    taskStarted(instance);
    if (!step_->tracker().empty()) return;
    int notify = step_->stepVars().notification;
    if (notify == 0 || notify == 2 || (notify == 1 && credentialProblem_)) mgr_->sendStartupMail();
}

void StatusMgr::masterTaskCompleted(StarterProcess *p) {
    --startedTasks_;
    int st = p->waitStatus();
    logExit("%s Task exited, termsig = %d, coredump = %d, retcode = %d\n", st);
    accumUsage(p);
    Status *s = statusRec();
    // The completion code and the usage are recorded before the early return below, so they are
    // kept even when an order has already set the instance to an ended state. That state then
    // stands, and no message is written over the order's.
    if (s) s->setCompletionCode(st);
    TaskInstance *i = p->instance();
    if (i && (i->state >= TaskState::EXITED)) return;
    const char *prog = programName();
    Task *task = masterTaskOf(step_);
    string exe = task ? task->executable : string();
    int taskState = TaskState::EXITED;
    int stepState = Status::STATUS_COMPLETED;
    const StepVars &v = step_->stepVars();
    auto limitOf = [&](int resource, int64_t &soft, int64_t &hard) {
        const StepVars::Limit *l = v.limit(resource);
        // A resource without a limit is shown as -1 in the message.
        soft = l ? l->soft : -1;
        hard = l ? l->hard : -1;
    };
    if (WIFEXITED(st)) {
        message(1, 12, "%s: The program, %s, exited normally and returned an exit code of %d.\n",
                prog, exe.c_str(), WEXITSTATUS(st));
    } else {
        int sig = WTERMSIG(st);
        int64_t soft, hard;
        // These two signals leave no message, but the task still becomes EXITED and the step
        // COMPLETED.
        if (sig == SIGKILL || sig == SIGUSR1) {
        } else if (sig == SIGXCPU && softLimit_) {
            taskState = TaskState::REMOVED;
            stepState = Status::STATUS_REMOVED;
        } else if (sig == SIGXCPU || sig == SIGXFSZ) {
            const char *what = sig == SIGXCPU ? "cpu" : "file";
            limitOf(sig == SIGXCPU ? 0 : 4, soft, hard);
            message(2, 7, "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n", prog,
                    what, static_cast<long long>(soft), static_cast<long long>(hard));
            dprintfx(D::ALWAYS,
                     sig == SIGXCPU
                         ? "%s Soft cpu limit exceeded. Soft limit %lld, Hard limit %lld\n"
                         : "%s Soft file limit exceeded. Soft limit %lld, Hard limit %lld\n",
                     Starter::step_id, static_cast<long long>(soft), static_cast<long long>(hard));
        } else {
            message(2, 13, "%s: The program, %s, terminated with a signal %d.\n", prog, exe.c_str(),
                    sig);
        }
    }
    if (i) i->state = taskState;
    // A step that an order has terminated keeps that state; the program's end must not turn it
    // into COMPLETED.
    if (!terminated() && stepState != state()) changeStepState(stepState);
}

void StatusMgr::softLimitExceeded(const string &text, int count) {
    // The flag outlives this call: masterTaskCompleted reads it to tell how a later SIGXCPU is to
    // be treated. A count of 0 only leaves the message.
    if (count > 0) softLimit_ = 1;
    setMessage(text, 2);
    dprintfx(D::ALWAYS, "%s %s\n", Starter::step_id, text.c_str());
}

void StatusMgr::stepTerminated(int code) {
    bool wasPreempted = preempted();
    changeStepState(code);
    // On a preempted step changeStepState has just parked the code in beforePreempt_, so it is
    // written to the record here. Termination overrides preemption, and terminated() would
    // otherwise not see it.
    if (wasPreempted) {
        if (Status *s = statusRec()) s->state(beforePreempt_);
    }
    int taskState;
    // The instances follow the step's code: 15, for example, makes them all VACATED, and a code
    // not listed, such as COMPLETED, makes them EXITED.
    switch (code) {
        case 12:
            taskState = TaskState::REJECTED;
            break;
        case 13:
            taskState = TaskState::REMOVED;
            break;
        case 15:
            taskState = TaskState::VACATED;
            break;
        case 16:
            taskState = TaskState::SYSTEM_REMOVED;
            break;
        default:
            taskState = TaskState::EXITED;
            break;
    }
    setTasksStatus(taskState);
}

void StatusMgr::stepTerminated(const string &text, int code) {
    stepTerminated(code);
    setMessage(text, 2);
    dprintfx(D::ALWAYS, "%s %s\n", Starter::step_id, text.c_str());
}

void StatusMgr::epilogComplete(const string &text) {
    runEpilog(0);
    if (!text.empty()) setMessage(text, 2);
}

void StatusMgr::ueEpilogComplete(const string &text) {
    runUeEpilog(0);
    if (!text.empty()) setMessage(text, 2);
}

// A null process only clears the pending flag. A failed epilog leaves a message but does not
// change the step's state, unlike a failed prolog.
void StatusMgr::epilogComplete(StarterProcess *p) {
    runEpilog(0);
    if (!p) return;
    int st = p->waitStatus();
    logExit("%s Epilog exited, termsig = %d, coredump = %d, retcode = %d\n", st);
    accumUsage(p);
    const char *prog = programName();
    string path = mgr_->epilogPath();
    if (WIFSIGNALED(st))
        message(2, 11, "%s: The epilog program, %s, was terminated by a signal %d.\n", prog,
                path.c_str(), WTERMSIG(st));
    else if (WEXITSTATUS(st) != 0)
        message(2, 10, "%s: The epilog program, %s, exited with an exit status of %d.\n", prog,
                path.c_str(), WEXITSTATUS(st));
}

void StatusMgr::ueEpilogComplete(StarterProcess *p) {
    runUeEpilog(0);
    if (!p) return;
    int st = p->waitStatus();
    logExit("%s User environment epilog exited, termsig = %d, coredump = %d, retcode = %d\n", st);
    accumUsage(p);
    const char *prog = programName();
    string path = mgr_->ueEpilogPath();
    if (WIFSIGNALED(st))
        message(2, 11, "%s: The epilog program, %s, was terminated by a signal %d.\n", prog,
                path.c_str(), WTERMSIG(st));
    else if (WEXITSTATUS(st) != 0)
        message(2, 10, "%s: The epilog program, %s, exited with an exit status of %d.\n", prog,
                path.c_str(), WEXITSTATUS(st));
}

void StatusMgr::stepSuspended() {
    // A second suspend must not get past this line, or beforeSuspend_ would become SUSPENDED and
    // stepResumed could no longer restore the earlier state.
    if (state() == Status::STATUS_SUSPENDED) return;
    beforeSuspend_ = state();
    changeStepState(Status::STATUS_SUSPENDED);
}

void StatusMgr::stepResumed() {
    Status *s = statusRec();
    if (!s || s->state() != Status::STATUS_SUSPENDED) return;
    dprintfx(D::ALWAYS, "%s Step status changed from %s to %s.\n", Starter::step_id,
             Status::stateName(Status::STATUS_SUSPENDED), Status::stateName(beforeSuspend_));
    s->state(beforeSuspend_);
}

void StatusMgr::stepPreempt() {
    Status *s = statusRec();
    if (!s || s->state() == Status::STATUS_PREEMPTED) return;
    // The old state has to be taken before changeStepState overwrites it, and a repeated preempt
    // returns above so that PREEMPTED is never parked as the state to go back to.
    beforePreempt_ = s->state();
    changeStepState(Status::STATUS_PREEMPTED);
    sendStatusStartd();
}

void StatusMgr::stepUnpreempt() {
    Status *s = statusRec();
    if (!s || s->state() != Status::STATUS_PREEMPTED) return;
    s->state(beforePreempt_);
    // If the step was terminated in the meantime its state is restored without a report;
    // stepComplete sends the final status.
    if (!terminated()) sendStatusStartd();
}

bool StatusMgr::sendStatusStartd() {
    if (!Starter::theStarter) return true;
    auto *t = new StarterStatusOutboundTransaction(step_, mgr_);
    return Starter::theStarter->enqueueToStartd(t);
}

void StatusMgr::stepComplete() {
    if (Status *s = statusRec(); s && s->setStarterRusage() != 0)
        dprintfx(D::ALWAYS, "%s getrusage: %s\n", Starter::step_id, strerror(errno));
    // The final status must carry the state the step reached, not PREEMPTED, so the parked state
    // is restored before sending.
    if (preempted()) {
        if (Status *s = statusRec()) s->state(beforePreempt_);
    }
    sendStatusStartd();
}

// Stops with 1 at the first item that cannot be read, and the fields read before it keep their new
// values. The window and resource set items are asked for only if their flag is 1, so a step
// without them does not fail here.
int StatusMgr::restore() {
    if (file_->restoreInt(StepItem::EPILOG_PENDING, epilogPending_) != 0) return 1;
    if (file_->restoreInt(StepItem::UE_EPILOG_PENDING, ueEpilogPending_) != 0) return 1;
    if (file_->restoreInt(StepItem::SWITCH_TABLE_LOADED, switchTableLoaded_) != 0) return 1;
    if (switchTableLoaded_ == 1) {
        std::vector<char> windows;
        if (file_->restoreBytes(StepItem::ADAPTER_WINDOWS, windows) != 0) return 1;
    }
    if (file_->restoreInt(StepItem::RSET_ALLOCATED, rsetAllocated_) != 0) return 1;
    if (rsetAllocated_ == 1 && file_->restoreString(StepItem::RSET_NAME, rsetName_) != 0) return 1;
    return 0;
}

int StatusMgr::saveScheddHost(const string &host) {
    return file_->saveString(StepItem::SCHEDD_HOST, host);
}
