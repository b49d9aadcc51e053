// Signals, reconfiguration and the ordered shutdown of the execution daemon.
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "runtime/base/Error.h"
#include "runtime/base/Log.h"
#include "runtime/net/MachineQueue.h"
#include "runtime/net/SemaphoreConfig.h"
#include "runtime/store/SpareFiles.h"
#include "runtime/sync/Thread.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/StarterProcess.h"
#include "startd/commands/StartdShutdownOutbound.h"

namespace {
constexpr uint64_t kConfigFlag = 0x100000;
constexpr uint64_t kNetworks = 0x80000000000ULL;
constexpr int kShutdownWaitSeconds = 60;
}  // namespace

void Startd::handleSighup() {
    static const char *const label = "virtual void Startd::handleSighup()";
    dprintfx(kConfigFlag, "SIGHUP occurred.\n");
    SemaphoreConfig::p(label);
    reconfig();
    // The managers hear of the machine at the next tick, which comes now.
    if (shutting_down.load() == 0) reportSoon();
    number_of_networks = -1;
    dprintfx(kNetworks, "QEL: %s: set number_of_networks = -1 at reconfig\n", label);
    SemaphoreConfig::v(label);
}

void Startd::reconfig() {
    try {
        do_reconfig();
    } catch (ZqError &error) {
        dprintfx(D::ALWAYS, "%s\n", error.explain().c_str());
        terminate(1);
    }
}

void Startd::do_reconfig() {
    if (shutting_down.load()) return;
    dprintfx(kConfigFlag, "Rereading configuration files.\n");
    init_params();
    SpareFiles::keepIn(executeDirectory());
    // Tracking switched on by the new configuration starts now.
    process_tracking_start();
    init_wakeup_timers();
    merge_runpolicy();
    // The standard report set is marked anew.
    static const char *const label = "void Startd::do_reconfig()";
    if (StartdMachine *machine = StartdMachine::local(label)) {
        machine->lock(label);
        machine->setChangebits();
        machine->unlock(label);
        machine->rel_ref(label);
    }
    starterTable_.postPrestarters(StarterTable::POST_RECONFIG);
    badAdapters_.reviewWindows();
    sendAllAdapters(false);
}

void Startd::handleSigterm() {
    dprintfx(kConfigFlag, "Received SIGTERM, killing child processes.\n");
    sigShutdown();
}

void Startd::handleSigquit() {
    dprintfx(kConfigFlag, "SIGQUIT occurred, shutting down startd.\n");
    terminate(1);
}

void Startd::handleSigint() {
    dprintfx(kConfigFlag, "Received SIGINT.\n");
    terminate(1);
}

void Startd::handleSigusr2() { dprintfx(kConfigFlag, "SIGUSR2 received .\n"); }

void Startd::sigShutdown() {
    int rc = Thread::start(&Startd::startShutdown, this, "Startd::startShutdown");
    if (rc < 0) {
        dprintfx(D::ALWAYS, "Cannot start new shutdown thread. rc = %d\n", rc);
        terminate(1);
    }
}

void Startd::startShutdown(void *self) { static_cast<Startd *>(self)->shutdown(); }

void Startd::shutdown() {
    static const char *const label = "Startd::shutdown";
    dprintfx(D::LOCKS, "%s: Attempting to get shutdown lock, value = %d\n", label,
             shutdown_lock.value());
    shutdown_lock.p();
    dprintfx(D::LOCKS, "%s: Got shutdown lock, value = %d\n", label, shutdown_lock.value());
    if (shutting_down.load()) {
        dprintfx(D::LOCKS, "%s: Releasing shutdown lock, value = %d\n", label,
                 shutdown_lock.value());
        shutdown_lock.v();
        return;
    }
    dprintfx(D::ALWAYS, "%s shutting down now.\n", myName());
    shutting_down = 1;
    StarterProcess::signalAll(SIGTERM);
    // A peer that is silent, trickles or is down holds no wait below for
    // longer than one last attempt; a step's end not sent stays in its
    // status file for the next start.
    MachineQueue::endAll();
    // The central manager hears of the shutdown while the step work ends.
    Semaphore cmSent(0, 0);
    const bool cmQueued = queueShutdownNotice(collectorQueue(), cmSent);
    active_starters_wait();
    shutdown_lock.v();
    starterTable_.cleanPrestarters();
    cancelAllTimers();

    // Only a hold this thread has is given up: the shutdown thread has none
    // unless a transaction started it.
    if (SemaphoreConfig::sharedHolds() > 0) SemaphoreConfig::v(label);
    if (cmQueued) cmSent.p();
    Semaphore rmSent(0, 0);
    if (queueShutdownNotice(resourceManagerQueue(), rmSent)) rmSent.p();
    if (!SemaphoreConfig::holdsWrite()) SemaphoreConfig::p(label);
    ZqNetProcess::shutdown();
    process_tracking_freezer_umount();
    dprintfx(D::ALWAYS, "Shutdown completed. Exiting now.\n");
    terminate(0);
}

bool Startd::queueShutdownNotice(MachineQueue &queue, Semaphore &sent) {
    // Reports still waiting for the manager (one retried while the manager
    // is down) go, so that the notice does not wait behind them.
    queue.purge();
    dprintfx(D::LOCKS,
             "LOCK: (%s) Initialized lock shutdown_sync as held exclusive.  Current state is %s, "
             "%d shared locks\n",
             "void Startd::shutdown()", sent.state(), sent.sharedCount());
    // A refused notice goes at once (and posts its wait point); one that
    // cannot be delivered is given up after one try.
    return queue.enQueue(new StartdShutdownOutboundTransaction(&sent));
}

void Startd::active_starters_wait() {
    int count;
    {
        SemaphoreReadGuard guard(shutdown_count_lock);
        count = shutdown_active_count;
    }
    if (count > 0) {
        dprintfx(D::ALWAYS,
                 "Attempt to shut down with %d active starters. Will wait up to %d seconds.\n",
                 count, kShutdownWaitSeconds);
        // The step work takes shared holds of shutdown_lock to finish.
        shutdown_lock.v();
        {
            std::unique_lock<std::mutex> lock(shutdownEventLock_);
            shutdownEvent_.wait_for(lock, std::chrono::seconds(kShutdownWaitSeconds),
                                    [this] { return shutdownEventPosted_; });
        }
        shutdown_lock.p();
        SemaphoreReadGuard guard(shutdown_count_lock);
        count = shutdown_active_count;
    }
    if (count > 0)
        dprintfx(D::ALWAYS, "Shutting down with %d active starters\n", count);
    else
        dprintfx(D::ALWAYS, "Queued work completed. Exiting now.\n");
}

void Startd::incrShutdownActiveCount() {
    SemaphoreWriteGuard guard(shutdown_count_lock);
    dprintfx(D::ALWAYS, "shutdown_active_count increasing from %d to %d\n",
             shutdown_active_count, shutdown_active_count + 1);
    ++shutdown_active_count;
}

void Startd::decrShutdownActiveCount() {
    static const char *const label = "void Startd::decrShutdownActiveCount()";
    dprintfx(D::LOCKS, "%s: Attempting to get share of starter shutdown lock, value = %d\n", label,
             shutdown_lock.value());
    shutdown_lock.pr();
    dprintfx(D::LOCKS, "%s: Got share of shutdown lock, value = %d\n", label,
             shutdown_lock.value());
    bool endWait;
    {
        SemaphoreWriteGuard guard(shutdown_count_lock);
        if (shutdown_active_count > 0) {
            dprintfx(D::ALWAYS, "shutdown_active_count decreasing from %d to %d\n",
                     shutdown_active_count, shutdown_active_count - 1);
            --shutdown_active_count;
        }
        endWait = shutting_down.load() && shutdown_active_count < 1;
    }
    shutdown_lock.v();
    if (!endWait) return;
    dprintfx(D::ALWAYS, "decrShutdownActiveCount cancelling wait now.\n");
    std::lock_guard<std::mutex> lock(shutdownEventLock_);
    if (!shutdownEventPosted_) {
        shutdownEventPosted_ = true;
        shutdownEvent_.notify_all();
    }
}
