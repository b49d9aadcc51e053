// The exits of an MPICH step's tasks: the master starter counts them and
// completes the step once all have ended normally; a task ended by a
// signal, a core dump or a CPU limit has the job-queue daemon end it.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "runtime/base/Catalog.h"
#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/model/Step.h"
#include "runtime/model/Task.h"
#include "starter/MpichMgr.h"
#include "starter/MpichOutbound.h"
#include "starter/Starter.h"
#include "starter/StarterProcess.h"

namespace {
// Whether pid descends from this process (its parents, read from /proc).
bool belowThisStarter(pid_t pid) {
    // Climbs from pid to its parent until this process is met. It stops at pid 1 or after 64
    // levels, so a chain that changes while it is being read cannot keep the loop going.
    for (int depth = 0; depth < 64 && pid > 1; ++depth) {
        char path[64], text[512];
        snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
        FILE *f = fopen(path, "re");
        if (!f) return false;
        const size_t n = fread(text, 1, sizeof text - 1, f);
        fclose(f);
        text[n] = '\0';
        // The command name in the stat line stands in parentheses and may itself hold spaces or a
        // ')'. Searching for the last ')' finds the true end of the name: in "12 (a) b) S 7" the
        // scan starts after "b)" and reads state S and parent 7.
        const char *close = strrchr(text, ')');
        char state = 0;
        int parent = 0;
        if (!close || sscanf(close + 1, " %c %d", &state, &parent) != 2) return false;
        if (parent == getpid()) return true;
        pid = static_cast<pid_t>(parent);
    }
    return false;
}
}  // namespace

void MpichMgr::taskEnded(StarterProcess *p) {
    // A process without an instance gets -1. On the master its exit is still logged and can still
    // be counted, but no entry of exitStatuses_ is written for it.
    const int taskId = p->instance() ? p->instance()->taskId : -1;
    if (masterHere()) {
        if (!statusMgr_.terminated())
            processTaskStatus(taskId, p->waitStatus(), machineName_, statusMgr_.limitFlag());
        return;
    }
    if (statusMgr_.terminated())
        dprintfx(D::ALWAYS,
                 "%s: NOT sending completion status to master because step was terminated.\n",
                 programName_);
    else
        dprintfx(D::ALWAYS,
                 "%s: NOT sending completion status to master. The master machine is not set.\n",
                 programName_);
}

void MpichMgr::processTaskStatus(int taskId, int status, const string &host, int limit) {
    // The wait status holds the signal in its low seven bits, the core flag in bit 7 and the exit
    // code in the next byte. Status 139 gives signal 11 with a core dump; status 256 gives signal
    // 0 and exit code 1.
    const int sig = status & 0x7f;
    const int core = (status & 0x80) ? 1 : 0;
    dprintfx(D::ALWAYS, "%s: %s Task (%d) exited on (%s), termsig = %d, coredump = %d, retcode = %d\n",
             programName_, jobType(), taskId, host.c_str(), sig, core, (status >> 8) & 0xff);
    // SIGXCPU ends the step only when the limit flag is set. Without the flag it also passes the
    // next test, and the exit is counted like a normal one.
    if (sig == SIGXCPU && limit) {
        removeStep(catalog(19, 62,
                           "%s: The Task, %d, on node (%s) is terminated due to Limits exceeded.\n",
                           programName_, taskId, host.c_str()));
        return;
    }
    // SIGXFSZ is left out here on purpose of the count below: a task stopped by the file size
    // limit does not remove the step.
    if (sig != 0 && sig != SIGXCPU && sig != SIGXFSZ) {
        removeStep(core ? catalog(19, 64, "%s: The Task, %d,  on node (%s) core dumped.\n",
                                  programName_, taskId, host.c_str())
                        : catalog(19, 63,
                                  "%s: The Task, %d,  on node (%s) is terminated with a signal "
                                  "%d.\n",
                                  programName_, taskId, host.c_str(), sig));
        return;
    }
    if (sig == 0)
        dprintfx(D::ALWAYS, "%s: The Task, %d, completed normally.\n", programName_, taskId);
    else if (sig == SIGXFSZ)
        dprintfx(D::ALWAYS, "%s: The Task, %d, Size Limit exceeded.\n", programName_, taskId);
    // Growing to the host count keeps statuses stored earlier and fills new entries with 0, so the
    // vector is sized by the first exit that gets this far.
    exitStatuses_.resize(hostList_.size(), 0);
    if (taskId >= 0 && taskId < static_cast<int>(exitStatuses_.size()))
        exitStatuses_[taskId] = static_cast<unsigned>(status);
    // Counts exits, not distinct task ids. With three hosts, the third counted exit completes the
    // step; exits that led to removeStep returned earlier and are not in the count.
    if (++completedCount_ >= static_cast<int>(hostList_.size())) completeMpichStep();
}

void MpichMgr::completeMpichStep() {
    if (keptConnection_ >= 0) {
        close(keptConnection_);
        keptConnection_ = -1;
    }
    // The pid is the spawner's word: it is signalled only when it is a
    // process of this step (held through its pid descriptor, so that a
    // reused pid is never reached).
    const int process = unforwardedStart_ && managerPid_ > 0
                            ? static_cast<int>(syscall(SYS_pidfd_open, managerPid_, 0))
                            : -1;
    if (process >= 0 && belowThisStarter(managerPid_)) {
        // A group leader's whole group is signalled, otherwise just the one process. SIGCONT goes
        // first because a stopped process would leave SIGTERM pending and not end.
        if (getpgid(managerPid_) == managerPid_) {
            kill(-managerPid_, SIGCONT);
            kill(-managerPid_, SIGTERM);
        } else {
            syscall(SYS_pidfd_send_signal, process, SIGCONT, nullptr, 0);
            syscall(SYS_pidfd_send_signal, process, SIGTERM, nullptr, 0);
        }
    }
    if (process >= 0) close(process);
    // Clearing the start flag keeps a second call from signalling the manager again, and the
    // zeroed count lets exits be counted anew.
    unforwardedStart_ = false;
    completedCount_ = 0;
    mpichCompleted_ = true;
}

void MpichMgr::removeStep(const string &message) {
    // Several tasks may fail one after another; the flag is set before the request is queued, so
    // the first message is the one sent.
    if (terminateSent_) return;
    terminateSent_ = true;
    Starter::theStarter->enqueueToSchedd(
        new MpichTerminateStepOutboundTransaction(step_->id(), message), job_->scheddHost());
}
