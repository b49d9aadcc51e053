/*
 * Runs one machine's share of a parallel step. Where the master task lives, getFullJob fetches the
 * whole job and initiateExecOrder starts the master; on any machine runSlaveTask reads a request
 * from a passed connection, acknowledges it and hands the connection to the new task as its
 * standard streams. Task instances carry the shared state: a request needs a READY instance,
 * startTask records the pid in it, and taskCompletes either makes instances ready again or cleans
 * up. The acknowledgement goes out before the task is started, so a later start failure is
 * reported through stepError instead.
 */
#include "starter/ParallelMgr.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <memory>

#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/model/Status.h"
#include "runtime/model/Step.h"
#include "runtime/model/Task.h"
#include "runtime/net/ConnectionStream.h"
#include "runtime/net/Socket.h"
#include "runtime/store/FileDesc.h"
#include "runtime/security/Credential.h"
#include "starter/Starter.h"
#include "starter/StarterOutbound.h"
#include "starter/StarterProcess.h"

namespace {
constexpr int kPassOpenSocket = 76;
constexpr int kSpawnParallelTaskManager = 130;
}  // namespace

// Compares machine names without regard to case, and takes an instance bound to no machine as
// running here. A step without a master task gives false.
bool ParallelMgr::masterHere() const {
    if (!masterTask_) return false;
    UiList<TaskInstance>::cursor_t c = nullptr;
    while (TaskInstance *i = masterTask_->instances.next(c)) {
        ZqMachine *m = i->machine();
        if (!m || strcasecmp(m->name().c_str(), machineName_.c_str()) == 0) return true;
    }
    return false;
}

ParallelMgr::~ParallelMgr() {
    if (fullJob_) fullJob_->rel_ref("full job");
}

int ParallelMgr::getFullJob(string &message) {
    if (!masterHere()) return 0;
    // The master starter runs the step from the whole job, which only the
    // job-queue daemon holds.
    Job *full = Job::createJob();
    // This reference is handed to fullJob_ on success and dropped by the destructor; when the
    // tries run out it is dropped here and fullJob_ stays null.
    full->get_ref("full job");
    const string host = job_->scheddHost();
    // Up to three tries fill the same Job object. A transaction reported as sent does not show
    // that a step arrived, so the first step is looked for as well.
    for (int tries = 0; tries < 3; ++tries) {
        auto *t = new SendJobStepOutboundTransaction(step_->id(), full);
        Starter::theStarter->enqueueToSchedd(t, host);
        JobStep::Cursor c = nullptr;
        Step *step = full->getFirstJobStep(c);
        if (Starter::theStarter->returnCode() == Starter::kSent && step) {
            fullJob_ = full;
            return 0;
        }
    }
    full->rel_ref("full job");
    message = catalog(19, 31, "%s: Cannot receive job data from schedd on %s.\n", programName_,
                      host.c_str());
    return 1;
}

// The socket is opened before READY is reported, so that a request which follows the report finds
// something listening. If either part fails the step is rejected, and a failed socket means READY
// is not sent.
void ParallelMgr::setupComplete() {
    string error;
    if (Starter::theStarter->enableBaseUnixSocket(error) != 0) {
        stepError(error, Status::STATUS_REJECTED);
        return;
    }
    if (statusMgr_.setupComplete() != 0)
        stepError(catalog(19, 32,
                          "%s: Cannot send READY status to the startd, the job step will be "
                          "rejected.\n",
                          programName_),
                  Status::STATUS_REJECTED);
}

// An order that comes at the wrong time is logged and dropped, not treated as an error: the step
// must be READY and have no live process, which keeps a repeated order from starting a second
// master.
void ParallelMgr::initiateExecOrder() {
    if (statusMgr_.state() != Status::STATUS_READY) {
        dprintfx(D::ALWAYS,
                 "%s Ignoring request to start executable because step is not in a READY state "
                 "(state = %s).\n",
                 Starter::step_id, Status::stateName(statusMgr_.state()));
        return;
    }
    if (processCount() != 0) {
        dprintfx(D::ALWAYS,
                 "%s Ignoring request to start executable because active process count is not "
                 "zero (process count = %d).\n",
                 Starter::step_id, processCount());
        return;
    }
    runMaster();
}

bool ParallelMgr::answer(ConnectionStream &s, int value) {
    s.encode();
    return s.route(value) && s.endofrecord(1);
}

// Gives the first READY instance in visiting order, or null. The visit does not stop early, so the
// test on found is what keeps a later instance from replacing it.
TaskInstance *ParallelMgr::firstReady() const {
    TaskInstance *found = nullptr;
    forEachTaskInstance(step_, [&](TaskInstance *i) {
        if (!found && i->state == TaskState::READY) found = i;
    });
    return found;
}

void ParallelMgr::runSlaveTask(int fd, int command) {
    // The stream reads and writes through its own copy; fd is the one the
    // task gets.
    FileDesc connection(fd);
    // The FileDesc above owns fd, so this return and the ones below close the connection.
    if (command != kPassOpenSocket && command != kSpawnParallelTaskManager) {
        // A spawn of an MPICH task waits for an opening this step's
        // manager never sends: it is closed at once.
        dprintfx(D::ALWAYS, "%s invalid command code is received .\n", Starter::step_id);
        return;
    }
    // The copy is numbered 3 or higher, clear of the standard streams, and is close-on-exec, so
    // the task does not inherit a second descriptor for its connection.
    ConnectionStream s(std::make_unique<SocketTransport>(fcntl(fd, F_DUPFD_CLOEXEC, 3)));
    if (statusMgr_.isPreempted()) {
        dprintfx(D::ALWAYS, "ParallelMgr::runSlaveTask() state is PREEMPTED, returning ready_ack "
                            "(-13).\n");
        answer(s, -13);
        return;
    }
    // The waiting record is read off before -8 is answered; the preempted case above answers -13
    // without reading.
    if (statusMgr_.terminated()) {
        s.decode();
        s.skiprecord();
        answer(s, -8);
        return;
    }
    int taskId = -1;
    s.decode();
    // Command 130 carries no task id: a first answer of 0 goes out, then the command text is read.
    // taskId keeps its -1, which below selects every ready instance. Command 76 has its id in the
    // record after the current one.
    if (command == kSpawnParallelTaskManager) {
        dprintfx(D::ALWAYS,
                 "%s The SpawnParallelTaskManagerCmd is received, No Need to receive task Id.\n",
                 Starter::step_id);
        if (!answer(s, 0)) return;
        s.decode();
    } else if (!s.skiprecord() || !s.route(taskId)) {
        dprintfx(D::ALWAYS, "%s Cannot receive task id to start parallel task.\n",
                 Starter::step_id);
        return;
    }
    string text;
    if ((command == kSpawnParallelTaskManager && !s.skiprecord()) || !s.route(text)) {
        dprintfx(D::ALWAYS, "%s Cannot receive command to start parallel task.\n",
                 Starter::step_id);
        return;
    }
    s.skiprecord();
    TaskInstance *instance = nullptr;
    int ack = 0;
    // An id of -1 can also come in a request for command 76 and then has the same meaning. The
    // instance found here just proves that there is something to start.
    if (taskId == -1) {
        instance = firstReady();
        if (!instance) {
            dprintfx(D::ALWAYS,
                     "%s Request to start all tasks failed, no tasks are in ready state.\n",
                     Starter::step_id);
            ack = -2;
        }
    } else {
        forEachTaskInstance(step_, [&](TaskInstance *i) {
            if (!instance && i->taskId == taskId) instance = i;
        });
        if (!instance) {
            dprintfx(D::ALWAYS, "%s Request to start task %d failed, task id not found.\n",
                     Starter::step_id, taskId);
            ack = -1;
        } else if (instance->state != TaskState::READY || instance->pid > 0) {
            // A recorded pid refuses the request even when the state is READY, so one instance
            // cannot get two processes. The answer is -2, while an unknown id gets -1.
            dprintfx(D::ALWAYS,
                     "%s Request to start task %d failed, process is already running for this "
                     "task.\n",
                     Starter::step_id, taskId);
            ack = -2;
        }
    }
    // The requester must have the answer before the task starts, because from then on the task
    // writes to the same connection. A refused request or a failed answer starts nothing.
    if (!answer(s, ack) || ack != 0) return;
    env_.setPwdVar(step_->stepVars().iwd);
    // For -1 a null instance is passed, which makes startTask treat the start as one for all ready
    // instances. A negative result is -errno, hence the sign change below.
    const int rc = startTask(taskId == -1 ? nullptr : instance, text, connection.fd());
    if (rc < 0) stepError(forkMessage("parallel task", -rc), Status::STATUS_REJECTED);
}

StarterProcess *ParallelMgr::spawnTask(TaskInstance *instance, const string &command, int stdio,
                                       int &rc) {
    // One process can stand for several instances; with no instance given it is tied to the first
    // ready one.
    auto *p = new StarterProcess(StarterProcess::TASK, this, instance ? instance : firstReady());
    p->commandText = "/bin/sh -c " + command + " ";
    // A descriptor of 0 or more becomes input, output and error of the task; a negative one makes
    // it append to the standard files.
    p->stdioPassed = stdio >= 0;
    p->appendStdFiles = stdio < 0;
    rc = startAsUser(p, {"/bin/sh", "-c", command}, env_.getTaskEnv(), stdio, stdio, stdio);
    if (rc < 0) {
        // The process joins the list only after a successful start, so on failure nothing else
        // refers to it and it is deleted here.
        delete p;
        return nullptr;
    }
    addProcess(p);
    return p;
}

int ParallelMgr::startTask(TaskInstance *instance, const string &command, int stdio) {
    int rc = 0;
    StarterProcess *p = spawnTask(instance, command, stdio, rc);
    if (!p) return rc;
    const int pid = static_cast<int>(p->pid());
    if (!instance) {
        // The READY instances share the pid of the one process. They are marked before
        // allTasksStarted is called, so the pids are in place by then.
        forEachTaskInstance(step_, [&](TaskInstance *i) {
            if (i->state == TaskState::READY) i->setPid(pid);
        });
        dprintfx(D::ALWAYS,
                 "%s All parallel task started, command = %s (pid=%d process count=%d).\n",
                 Starter::step_id, command.c_str(), pid, processCount());
        statusMgr_.allTasksStarted();
    } else {
        instance->setPid(pid);
        dprintfx(D::ALWAYS,
                 "%s Parallel task started, task id = %d, command = %s (pid=%d process "
                 "count=%d).\n",
                 Starter::step_id, instance->taskId, command.c_str(), pid, processCount());
        statusMgr_.taskStarted(instance);
    }
    p->listed();
    return 0;
}

void ParallelMgr::taskCompletes() {
    // Null when the master is not on this machine, which leads to the last two cases below. Here
    // the first instance stands for the master task.
    TaskInstance *master = masterHere() ? masterTask_->instances.first() : nullptr;
    if (master && master->state >= TaskState::EXITED) {
        if (processCount() == 0) {
            dprintfx(D::ALWAYS,
                     "%s taskCompletes: master task and all other tasks have completed.\n",
                     Starter::step_id);
            // During a checkpoint the clean-up is left out, though the tasks are gone.
            if (!statusMgr_.checkpointInProgress()) cleanupJob();
            return;
        }
        // Signalled once: an exit timer armed before means the tasks were.
        const int timer = exitTimer_.status();
        if (timer != 0 && timer != Timer::kArmed) {
            terminateProcesses(SIGTERM);
            dprintfx(D::ALWAYS,
                     "%s taskCompletes: master task completed, waiting for all other tasks to "
                     "terminate (process count = %d).\n",
                     Starter::step_id, processCount());
        }
        return;
    }
    if (master) {
        // Another task ended while the master still runs, so the instances are reset and the
        // master can ask for further tasks.
        dprintfx(D::ALWAYS,
                 "%s taskCompletes: master task has not completed, resetting task state (process "
                 "count = %d).\n",
                 Starter::step_id, processCount());
        readyTasks();
        return;
    }
    // Without the master, a terminated step is cleaned up when its last process has gone, and its
    // tasks are not made ready again.
    if (statusMgr_.terminated()) {
        if (processCount() == 0) cleanupJob();
        return;
    }
    dprintfx(D::ALWAYS,
             "%s taskCompletes: master task not running on this node, resetting task state "
             "(process count = %d).\n",
             Starter::step_id, processCount());
    readyTasks();
}

// Signals the process group of each master or parallel task process; processes of other types in
// the list are passed over.
void ParallelMgr::terminateTasks(int sig) {
    UiList<StarterProcess>::cursor_t c = nullptr;
    while (StarterProcess *p = processes_.next(c)) {
        if (p->type() != StarterProcess::PROGRAM && p->type() != StarterProcess::TASK) continue;
        dprintfx(D::ALWAYS, "%s Sending signal %d to the %s process (%d).\n", Starter::step_id, sig,
                 p->type() == StarterProcess::PROGRAM ? "master task" : "parallel task",
                 static_cast<int>(p->pid()));
        p->signalProcessGroup(sig);
    }
}
