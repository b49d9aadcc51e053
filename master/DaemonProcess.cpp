/*
 * Runs the daemons of the master's table, each under a supervising thread of its own that spawns
 * the process, waits on its exit event and spawns it again, until the run flag is cleared, a spawn
 * fails or the restart limit is passed. A daemon's parameters are read from the configuration by
 * validate(), which has to succeed before the first spawn. lock_ guards run flag, restart count
 * and parameters; the thread gives it up while it waits, which lets stop() and revalidate() in.
 * The thread holds a reference, so the object outlives its removal from the table.
 */
#include "master/DaemonProcess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "master/Master.h"
#include "runtime/base/ErrorLog.h"
#include "runtime/base/Log.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/net/SemaphoreConfig.h"
#include "runtime/net/Socket.h"
#include "runtime/process/Access.h"
#include "runtime/sync/Thread.h"

namespace {
constexpr const char *cmName = "Tarv_negotiator";
constexpr const char *scheddName = "Tarv_schedd";
constexpr const char *startdName = "Tarv_startd";
constexpr const char *kbddName = "Tarv_kbdd";
constexpr const char *regmgrName = "Tarv_region_mgr";
constexpr const char *resdName = "Tarv_resource_mgr";
constexpr const char *starterName = "Tarv_starter";
// How long a stopped daemon gets to end after SIGTERM before it is killed:
// a daemon that ignores SIGTERM must not hold up the master's shutdown.
constexpr long kStopGraceMs = 10000;

string clusterText(Kw keyword) {
    // Without a current configuration or cluster the text is empty, which validateProgram() then
    // reports as not specified.
    ZqConfig *config = ZqConfig::current();
    return config && ZqConfig::this_cluster ? ZqConfig::this_cluster->stringValue(keyword)
                                            : string();
}
}  // namespace

// The event starts out posted, so waitForExit() returns at once for a daemon that was never
// spawned; runDaemon() resets it before each spawn.
DaemonProcess::DaemonProcess() {
    exitEvent_.do_post(0);
}

DaemonProcess::~DaemonProcess() {
    if (!exitEvent_.posted()) exitEvent_.do_post(-1);
}

// The caller takes the first reference. The starter has no slot here: StartdProcess::validate()
// makes its own.
DaemonProcess *DaemonProcess::allocateDaemonProcess(int index) {
    switch (index) {
        case Master::CM: return new CMProcess;
        case Master::SCHEDD: return new ScheddProcess;
        case Master::STARTD: return new StartdProcess;
        case Master::KBDD: return new KbddProcess;
        case Master::REGMGR: return new RegMgrProcess;
        case Master::RESD: return new ResMgrProcess;
        default: return nullptr;
    }
}

int DaemonProcess::get_ref(const char *label) {
    std::lock_guard<std::mutex> guard(refLock_);
    ++refCount_;
    dprintfx(D::REFCOUNT, "%s: %s reference count incremented to %d (%s)\n", name_.c_str(),
             "DaemonProcess", refCount_, label ? label : "");
    return refCount_;
}

// The new count is kept in a local because the object may be gone at the return, and the guard's
// block ends before the delete because the mutex goes with the object. After a return of 0 the
// caller must not touch the daemon.
int DaemonProcess::rel_ref(const char *label) {
    int count;
    {
        std::lock_guard<std::mutex> guard(refLock_);
        count = --refCount_;
        dprintfx(D::REFCOUNT, "%s: %s reference count decremented to %d (%s)\n", name_.c_str(),
                 "DaemonProcess", count, label ? label : "");
    }
    // Below zero there was a release without its get_ref(), and going on would risk a second
    // delete.
    if (count < 0) std::abort();
    if (count == 0) delete this;
    return count;
}

int DaemonProcess::display_ref() {
    std::lock_guard<std::mutex> guard(refLock_);
    return refCount_;
}

void DaemonProcess::configParms() {
    comm_ = Master::theMaster->commDirectory();
    restartLimit_ = Master::theMaster->restartsPerHour();
}

// name_ is empty until this has run once, so reference messages before the first validate() show
// no name. The initial /tmp of coreDir_ is overwritten as well; an empty result makes spawn()
// leave out -C.
void DaemonProcess::configFrom(const char *name, Kw programKw, Kw logKw, Kw coreKw) {
    name_ = name;
    program_ = clusterText(programKw);
    log_ = clusterText(logKw);
    coreDir_ = clusterText(coreKw);
}

void CMProcess::configParms() {
    DaemonProcess::configParms();
    configFrom(cmName, Kw::NEGOTIATOR, Kw::NEGOTIATOR_LOG, Kw::NEGOTIATOR_COREDUMP_DIR);
}

void ScheddProcess::configParms() {
    DaemonProcess::configParms();
    configFrom(scheddName, Kw::SCHEDD, Kw::SCHEDD_LOG, Kw::SCHEDD_COREDUMP_DIR);
}

void StartdProcess::configParms() {
    DaemonProcess::configParms();
    configFrom(startdName, Kw::STARTD, Kw::STARTD_LOG, Kw::STARTD_COREDUMP_DIR);
    // Read at each validation but used only by spawn(), so a change reaches the daemon at its next
    // start.
    drained_ = Master::theMaster->passDrained() ? 1 : 0;
}

void KbddProcess::configParms() {
    DaemonProcess::configParms();
    configFrom(kbddName, Kw::KBDD, Kw::KBDD_LOG, Kw::KBDD_COREDUMP_DIR);
}

void RegMgrProcess::configParms() {
    DaemonProcess::configParms();
    configFrom(regmgrName, Kw::REGION_MGR, Kw::REGION_MGR_LOG, Kw::REGION_MGR_COREDUMP_DIR);
}

void ResMgrProcess::configParms() {
    DaemonProcess::configParms();
    configFrom(resdName, Kw::RESOURCE_MGR, Kw::RESOURCE_MGR_LOG, Kw::RESOURCE_MGR_COREDUMP_DIR);
}

void StarterProcess::configParms() {
    DaemonProcess::configParms();
    configFrom(starterName, Kw::STARTER, Kw::STARTER_LOG, Kw::STARTER_COREDUMP_DIR);
}

// configParms() is virtual: the slot's class fills in its own name and paths before they are
// checked.
int DaemonProcess::validate() {
    configParms();
    return validateProgram();
}

int DaemonProcess::validateProgram() {
    char text[1200];
    if (program_.empty()) {
        std::snprintf(text, sizeof text, "%s not specified in config file.", name_.c_str());
        QVD_ERROR_LOG(ErrorLogId::kError, "%s", text);
        dprintfx(D::ALWAYS, "%s\n", text);
        return -1;
    }
    int rc = zq_accessx(program_.c_str(), X_OK, Access::SELF);
    if (rc != 0) {
        // errno is saved first, since formatting and logging may change it.
        int err = errno;
        std::snprintf(text, sizeof text, "%s=%s: cannot execute.", name_.c_str(), program_.c_str());
        QVD_ERROR_LOG(ErrorLogId::kError, "%s", text);
        dprintfx(D::ALWAYS, "%s accessx rc = %d, errno = %d\n", text, rc, err);
        return -1;
    }
    if (log_.empty()) {
        std::snprintf(text, sizeof text, "%s log not specified in config file.", name_.c_str());
        QVD_ERROR_LOG(ErrorLogId::kError, "%s", text);
        dprintfx(D::ALWAYS, "%s\n", text);
        return -1;
    }
    return 1;
}

// The execution daemon counts as valid only when the starter is valid too.
int StartdProcess::validate() {
    int rc = DaemonProcess::validate();
    if (rc != 1) return rc;
    auto *starter = new StarterProcess;
    // The count goes from 0 to 1 here and back to 0 below, which deletes the temporary object; rc
    // is taken before that.
    starter->get_ref("int StartdProcess::validate()");
    rc = starter->validate();
    starter->rel_ref("int StartdProcess::validate()");
    return rc;
}

// The lock is held throughout because validation rewrites the strings that runDaemon() passes to
// spawn(). When validation fails, a running process gets no signal.
int DaemonProcess::revalidate() {
    lock_.p();
    int rc = validate();
    // Once the process is reaped its pid may belong to another one, so it must not be signalled.
    if (rc == 1 && pid() > 0 && !reaped()) kill(SIGHUP);
    lock_.v();
    return rc;
}

std::vector<string> DaemonProcess::baseArguments() {
    std::vector<string> argv{name_, string("-f"), string("-c"), comm_};
    if (!coreDir_.empty()) {
        argv.push_back(string("-C"));
        argv.push_back(coreDir_);
    }
    return argv;
}

int DaemonProcess::spawnWith(const std::vector<string> &argv) {
    return spawnv(&exitEvent_, program_.c_str(), argv);
}

int DaemonProcess::spawn() {
    return spawnWith(baseArguments());
}

int StartdProcess::spawn() {
    std::vector<string> argv{name_, string("-f")};
    if (drained_) argv.push_back(string("-d"));
    if (!coreDir_.empty()) {
        argv.push_back(string("-C"));
        argv.push_back(coreDir_);
    }
    argv.push_back(string("-c"));
    argv.push_back(comm_);
    return spawnWith(argv);
}

void DaemonProcess::exec_failure() {
    // In the child, between fork and exec: only async-signal-safe calls.
    char text[512];
    int n = std::snprintf(text, sizeof text, "Error: exec of %s process failed, errno = %d.\n",
                          name_.c_str(), errno);
    if (n > 0) {
        // snprintf returns the length of the whole text, even when it was cut: for 600 only the
        // 511 bytes that fit are written.
        ssize_t written = write(2, text, static_cast<size_t>(n) < sizeof text ? n : sizeof text - 1);
        (void)written;
    }
}

void DaemonProcess::startDaemonThread() {
    if (Master::theMaster->noDaemons()) {
        dprintfx(D::ALWAYS, "NOT Starting \"%s\" because the -n option was specified.\n",
                 program_.c_str());
        return;
    }
    // Taken before the thread exists, because the thread may finish and release it before start()
    // returns. If the start fails, the release falls to this method.
    get_ref("void DaemonProcess::startDaemonThread()");
    int rc = Thread::start(&DaemonProcess::startDaemon, this, name_.c_str());
    if (rc >= 0) return;
    if (rc != Thread::kRefused)
        dprintfx(D::ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                 name_.c_str(), Thread::active_thread_count(), Thread::errorText(rc).c_str());
    dprintfx(D::ALWAYS, "Cannot start new %s thread. rc = %d\n", name_.c_str(), rc);
    rel_ref("void DaemonProcess::startDaemonThread()");
    Master::theMaster->terminate(1);
}

void DaemonProcess::startDaemon(void *arg) {
    auto *daemon = static_cast<DaemonProcess *>(arg);
    daemon_term_rc result = daemon->runDaemon();
    if (result == DAEMON_TOO_MANY_RESTARTS) {
        ConfigReadScope config("static void DaemonProcess::startDaemon(void*)");
        Master::theMaster->mail_exceeded_restarts_per_hour(daemon->name().c_str());
    }
    daemon->endDaemon(result);
    // Comes last: this may delete the daemon.
    daemon->rel_ref("void DaemonProcess::startDaemonThread()");
}

// Holds lock_ except while it waits for the process and while the obituary is sent, so every
// decision on the run flag is made after taking the lock again.
daemon_term_rc DaemonProcess::runDaemon() {
    dprintfx(D::GENERAL, "Entering %s\n", name_.c_str());
    lock_.p();
    daemon_term_rc result = DAEMON_STOPPED;
    bool started = false;
    while (runFlag_ == 1) {
        started = true;
        // Must precede the spawn: a process that ends at once could post its status before spawn()
        // returns, and a later reset would lose it.
        exitEvent_.reset();
        int pid = spawn();
        if (pid < 0) {
            dprintfx(D::ALWAYS, "Cannot spawn new %s Process\n", name_.c_str());
            // The event was reset above and no process will post it, so without this a
            // waitForExit() would find it open.
            exitEvent_.do_post(-1);
            result = DAEMON_SPAWN_FAILED;
            break;
        }
        dprintfx(D::ALWAYS, "%s started, pid = %d\n", name_.c_str(), pid);
        QVD_ERROR_LOG(ErrorLogId::kNotice, "Started %s, pid and pgroup = %d", name_.c_str(), pid);
        // Copies, because revalidate() may rewrite the members while the lock is free; the
        // obituary then names what this process was started with.
        const string name = name_, program = program_, log = log_;
        lock_.v();

        int status = exitEvent_.wait();

        lock_.p();
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        // Only the first death is mourned: the count is raised below, so later ones stay silent
        // until decrementRestartCount() has brought it back to 0. A stop or a SIGKILL sends none.
        const bool mourn = runFlag_ == 1 && !killed && restartCount_ == 0;
        lock_.v();
        if (mourn) {
            ConfigReadScope config("daemon_term_rc DaemonProcess::runDaemon()");
            Master::theMaster->obituary(status, name, program, log);
        }
        lock_.p();
        // Checked again, since stop() may have run while the lock was free for the obituary.
        if (runFlag_ != 1) {
            result = DAEMON_STOPPED;
            break;
        }
        const string host = Socket::localHostName();
        if (WIFSIGNALED(status))
            dprintfx(D::ALWAYS, "\"%s\" on \"%s\" died due to signal %d, attempting to restart\n",
                     name_.c_str(), host.c_str(), WTERMSIG(status));
        else
            dprintfx(D::ALWAYS,
                     "\"%s (configured as %s)\" on \"%s\" exited with status %d, attempting to restart.\n",
                     name_.c_str(), program_.c_str(), host.c_str(), WEXITSTATUS(status));
        QVD_ERROR_LOG(ErrorLogId::kDied, "The %s (process %d) died.\n", name_.c_str(), pid);
        // With a limit of 3 the first three deaths lead to a restart and the fourth (4 > 3) ends
        // the loop; with 0 the first death does.
        if (++restartCount_ > restartLimit_) {
            result = DAEMON_TOO_MANY_RESTARTS;
            break;
        }
    }
    if (!started && !exitEvent_.posted()) exitEvent_.do_post(0);
    lock_.v();
    dprintfx(D::GENERAL, "Leaving %s\n", name_.c_str());
    return result;
}

void DaemonProcess::endDaemon(daemon_term_rc result) {
    if (result == DAEMON_SPAWN_FAILED || result == DAEMON_TOO_MANY_RESTARTS)
        Master::theMaster->requestShutdown(1);
}

void DaemonProcess::stop() {
    lock_.p();
    // Cleared under the same lock as the signal is sent, so the supervising thread finds 0 when it
    // wakes and does not restart the process.
    runFlag_ = 0;
    if (pid() > 0 && !reaped()) {
        dprintfx(D::ALWAYS, "Sending SIGTERM to %s, pid %d.\n", name_.c_str(), static_cast<int>(pid()));
        kill(SIGTERM);
    }
    lock_.v();
}

// Meant to follow stop(), without which the supervising thread would restart what is killed here.
void DaemonProcess::waitForExit() {
    int value = 0;
    if (exitEvent_.timedWait(kStopGraceMs, &value)) return;
    dprintfx(D::ALWAYS, "%s (pid %d) has not ended %ld seconds after SIGTERM; sending SIGKILL.\n",
             name_.c_str(), static_cast<int>(pid()), kStopGraceMs / 1000);
    kill(SIGKILL);
    // No time limit is needed here, as a process cannot catch or ignore SIGKILL.
    exitEvent_.wait();
}

// Each call makes room for one more restart: at count 3 and limit 3 it leaves 2, and the next
// death gives 3, still within the limit.
void DaemonProcess::decrementRestartCount() {
    lock_.p();
    if (restartCount_ > 0) --restartCount_;
    lock_.v();
}
