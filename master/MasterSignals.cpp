// The master's signals, its shutdown, the restart of every daemon and the
// reconfiguration.
#include <signal.h>

#include <mutex>
#include <shared_mutex>

#include "master/FileSystemMonitor.h"
#include "master/Master.h"
#include "runtime/base/Log.h"
#include "runtime/net/SemaphoreConfig.h"
#include "runtime/sync/Thread.h"

void Master::set_sigs() {
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) registerSignal(sig);
    // SIGPIPE is ignored by the frame's signal set-up.
}

bool Master::shuttingDown() {
    return shuttingDownFlag_.load() != 0;
}

// Only the first call gets anywhere: it swaps the flag from 0 to 1 under the lock, and a later
// call finds 1 and returns, its code dropped. The work runs on a thread of its own, so a signal
// handler that calls this returns at once.
void Master::requestShutdown(int code) {
    {
        std::unique_lock<std::shared_mutex> guard(shutdownRequests_);
        int expected = 0;
        if (!shuttingDownFlag_.compare_exchange_strong(expected, 1)) return;
        exitCode_ = code;
    }
    // If the thread can't be started, the flag is already set and no later request could try
    // again, so the process ends here with status 1.
    int rc = Thread::start(&Master::startShutdown, this, "shutdown");
    if (rc >= 0) return;
    if (rc != Thread::kRefused)
        dprintfx(D::ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                 myName(), Thread::active_thread_count(), Thread::errorText(rc).c_str());
    dprintfx(D::ALWAYS, "Cannot start new shutdown thread. rc = %d\n", rc);
    terminate(1);
}

// The order matters: the timers stop before the daemons are ended, and shutdown() comes last
// because it ends the process.
void Master::startShutdown(void *arg) {
    auto *master = static_cast<Master *>(arg);
    master->stopTimers();
    master->terminateDaemons();
    master->terminateUserProcesses();
    master->shutdown();
}

void Master::stopTimers() {
    restartTimer_.update_interval(0);
    cmrTimer_.update_interval(0);
    resdrTimer_.update_interval(0);
    // An interval of 0 also stays 0: ScheddHostTimer::do_action() doubles only an interval above
    // 0.
    scheddHostTimer_.update_interval(0);
    // This timer is held by pointer and may be absent, unlike the four above.
    if (fsTimer_) fsTimer_->update_interval(0);
}

void Master::terminateUserProcesses() {
    // The master runs no user processes of its own yet (checkpoint tools).
}

void Master::shutdown() {
    ZqNetProcess::shutdown();
    dprintfx(D::ALWAYS, "%s: Shutdown completed, exit status %d.\n", myName(), exitCode_.load());
    // The log buffer is written out when the code is not 0.
    terminate(exitCode_.load());
}

// Runs the shutdown on the caller's own thread, without stopping the timers or ending the daemons
// as startShutdown() does. During a shutdown the code asked for is not used: exit(0) then ends
// with status 1.
void Master::exit(int code) {
    int expected = 0;
    if (!shuttingDownFlag_.compare_exchange_strong(expected, 1)) {
        dprintfx(D::ALWAYS, "Master::exit() called during shutdown, exiting immediately.\n");
        terminate(1);
    }
    exitCode_ = code;
    shutdown();
}

void Master::handleSigterm() {
    dprintfx(D::ALWAYS, "Received SIGTERM, shutting down master...\n");
    requestShutdown(0);
}

void Master::handleSigquit() {
    dprintfx(D::ALWAYS, "Received SIGQUIT, shutting down master...\n");
    requestShutdown(0);
}

void Master::handleSigint() {
    // exchange() returns the old value, so the first SIGINT sees false and goes on. Those that
    // follow see true until sigintShutdownRestart() clears the flag.
    if (restarting_.exchange(true)) {
        dprintfx(D::ALWAYS, "Received SIGINT while the daemons are being restarted; ignored.\n");
        return;
    }
    dprintfx(D::ALWAYS, "Received SIGINT. Killing and restarting all daemons...\n");
    int rc = Thread::start(&Master::sigintShutdownRestart, this, "restart");
    if (rc >= 0) return;
    dprintfx(D::ALWAYS, "Cannot start new shutdown-restart thread. rc = %d\n", rc);
    terminate(1);
}

void Master::sigintShutdownRestart(void *arg) {
    auto *master = static_cast<Master *>(arg);
    master->terminateDaemons();
    master->terminateUserProcesses();
    {
        // The read hold covers only the start of the daemons, so the configuration is not held
        // while the old ones are being ended.
        ConfigReadScope config("static void Master::sigintShutdownRestart(void*)");
        master->moveDaemons();
    }
    master->restarting_ = false;
}

void Master::handleSighup() {
    dprintfx(D::ALWAYS, "Received SIGHUP. Rereading configuration files...\n");
    ConfigReadScope config("virtual void Master::handleSighup()");
    reconfigCmd();
}

void Master::reconfigCmd() {
    static const char *const label = "void Master::reconfigCmd()";
    ++reconfigCount_;
    saveLogsEnabled_ = 1;
    retireActiveAlternates();
    // The read hold of the caller becomes a write hold around the
    // parameters, and a read hold again for the daemons.
    const int holds = SemaphoreConfig::releaseShared(label);
    // The caller's read holds have to be gone by now, or this thread would wait for itself.
    SemaphoreConfig::p(label);
    init_params();
    SemaphoreConfig::v(label);
    // Takes back as many holds as were released, so that the caller's own release still matches:
    // one given up for handleSighup() means one taken again.
    SemaphoreConfig::takeSharedAgain(label, holds);
    moveDaemons();
}
