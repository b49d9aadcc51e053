#include "startd/StarterProcess.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "runtime/base/Log.h"
#include "runtime/process/ProcessWatch.h"
#include "runtime/sync/Thread.h"
#include "startd/Startd.h"

extern char **environ;

namespace {
// The starters whose reaper has not yet finished with them.
std::mutex liveLock;
std::vector<StarterProcess *> live;
}  // namespace

StarterProcess::StarterProcess(const string &stepId, int checkpointEnv)
    : stepId_(stepId), checkpointEnv_(checkpointEnv) {
    // Started as root, the daemon makes its starters without a fork:
    // resetting the ids gives them root as the effective user, whatever
    // identity the spawning thread has taken. Otherwise the child switches
    // itself (initialize).
    if (::getuid() == 0) setDirectSpawn(true);
    // The step's processes keep the starter's pid as their session, which
    // finds them once the starter has ended.
    setNewSession();
}

StarterProcess::~StarterProcess() {
    std::lock_guard<std::mutex> guard(liveLock);
    live.erase(std::remove(live.begin(), live.end(), this), live.end());
}

std::vector<string> StarterProcess::commandLine(const string &stepId, bool recovery,
                                                const string &comm, const string &starterDir) {
    std::vector<string> argv{string("Tarv_starter")};
    if (recovery) argv.push_back(string("-r"));
    argv.push_back(string("-p"));
    argv.push_back(string(kStarterProtocol));
    if (!stepId.empty()) {
        argv.push_back(string("-s"));
        argv.push_back(stepId);
    }
    argv.push_back(string("-c"));
    argv.push_back(comm);
    if (!starterDir.empty()) {
        argv.push_back(string("-C"));
        argv.push_back(starterDir);
    }
    return argv;
}

int StarterProcess::initialize() {
    if (seteuid(0) != 0) {
        dprintfx(D::ALWAYS, "Unable to SET_EFFECTIVE_ID(%d)\n", 0);
        return 1;
    }
    return 0;
}

int StarterProcess::exec_starter(const string &program, const string &comm,
                                 const string &starterDir) {
    std::vector<string> env;
    if (checkpointEnv_) {
        for (char **e = environ; e && *e; ++e) env.push_back(string(*e));
        env.push_back(string("MP_CHECKPOINT=yes"));
    }
    {
        std::lock_guard<std::mutex> guard(liveLock);
        live.push_back(this);
    }
    int pid = spawnve(&exitEvent_, program.c_str(),
                      commandLine(stepId_, recovery_, comm, starterDir), env);
    if (pid <= 0) {
        if (stepId_.empty())
            dprintfx(D::ALWAYS, "Can't spawn new Starter Process,  errno %d.\n", -pid);
        else
            dprintfx(D::ALWAYS,
                     recovery_
                         ? "Can't spawn new Starter Process in recovery mode, Step %s errno %d.\n"
                         : "Can't spawn new Starter Process, Step %s errno %d.\n",
                     stepId_.c_str(), -pid);
        std::lock_guard<std::mutex> guard(liveLock);
        live.erase(std::remove(live.begin(), live.end(), this), live.end());
        return -1;
    }
    // A pool starter counts as step work only once it has a step.
    if (!stepId_.empty() && Startd::theStartd) Startd::theStartd->incrShutdownActiveCount();
    starterWait();
    return pid;
}

int StarterProcess::exec_recover_starter(const string &program, const string &comm,
                                         const string &starterDir) {
    recovery_ = true;
    return exec_starter(program, comm, starterDir);
}

void StarterProcess::starterWait() {
    // The reaper waits and then hands the end over: a small stack, which an
    // ended reaper's waiting thread (or the system's cache of freed stacks)
    // gives the next one without a new mapping.
    ThreadAttrs attrs;
#if defined(__SANITIZE_ADDRESS__)
    attrs.stackSize = 1024 * 1024;
#else
    attrs.stackSize = 256 * 1024;
#endif
    int rc = Thread::start(attrs, &StarterProcess::reaper, this, nullptr);
    if (rc < 0) {
        dprintfx(D::ALWAYS, "Cannot start new thread to wait for starter. rc = %d\n", rc);
        if (Startd::theStartd) Startd::theStartd->terminate(1);
        ::_exit(1);
    }
}

void StarterProcess::reaper(void *arg) {
    auto *process = static_cast<StarterProcess *>(arg);
    int status = process->exitEvent_.wait();
    bool pool;
    {
        // A pool starter is given its step under the same lock.
        std::lock_guard<std::mutex> guard(liveLock);
        pool = process->stepId_.empty();
    }
    if (Startd::theStartd) {
        // What the starter's step left in its freezer group goes first,
        // before the step's end is reported or the shutdown goes on.
        Startd::theStartd->handle_terminated_list(process->pid());
        Startd::theStartd->starterEnded(process->pid(), status, pool);
    }
    delete process;
}

void StarterProcess::signalAll(int sig) {
    std::lock_guard<std::mutex> guard(liveLock);
    // Process::kill refuses a child already reaped, so no other process
    // is hit by a pid that was reused.
    for (StarterProcess *p : live) p->kill(sig);
    // And the starters taken over from a previous daemon.
    ProcessWatch::signalAll(sig);
}

int StarterProcess::signalStarter(int pid, int sig) {
    if (pid <= 1) return -ESRCH;
    std::lock_guard<std::mutex> guard(liveLock);
    for (StarterProcess *p : live)
        if (p->pid() == pid) return p->kill(sig);
    // A starter taken over from a previous daemon.
    return ProcessWatch::signal(pid, sig);
}

int StarterProcess::assignJobStep(int pid, const string &stepId) {
    {
        std::lock_guard<std::mutex> guard(liveLock);
        auto it = std::find_if(live.begin(), live.end(), [pid](StarterProcess *p) {
            return p->pid() == pid && p->stepId_.empty();
        });
        if (it == live.end()) return -1;
        (*it)->stepId_ = stepId;
    }
    if (Startd::theStartd) Startd::theStartd->incrShutdownActiveCount();
    return pid;
}

int StarterProcess::running() {
    std::lock_guard<std::mutex> guard(liveLock);
    return static_cast<int>(live.size());
}

bool StarterProcess::isStarterOf(int pid, const string &stepId) {
    if (pid <= 1) return false;
    std::lock_guard<std::mutex> guard(liveLock);
    return std::any_of(live.begin(), live.end(),
                       [&](StarterProcess *p) { return p->pid() == pid && p->stepId_ == stepId; });
}
