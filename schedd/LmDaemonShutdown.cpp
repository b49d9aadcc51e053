// The ordered shutdown of the job-queue daemon.
#include <cstdlib>

#include "runtime/base/Log.h"
#include "runtime/net/MachineQueue.h"
#include "runtime/net/SemaphoreConfig.h"
#include "runtime/store/FairShareQueue.h"
#include "schedd/FairShareHashtable.h"
#include "runtime/store/JobQueue.h"
#include "runtime/store/ReservationQueue.h"
#include "schedd/LmDaemon.h"
#include "schedd/LmJob.h"
#include "schedd/MailQueue.h"
#include "schedd/StatusStoreScope.h"
#include "schedd/commands/ScheddShutdownOutbound.h"

namespace {
constexpr const char *kLabel = "void LmDaemon::shutdown()";
constexpr long kMailFlushMs = 10000;
}

void LmDaemon::shutdown() {
    if (shuttingDown_.exchange(1)) terminate(exitStatus_);
    dprintfx(D::ALWAYS, "%s shutting down now.\n", myName());
    // No peer holds the notices below for longer than one last attempt.
    MachineQueue::endAll();
    // Before the "Configuration" write hold: a timer action may wait for a
    // shared one.
    stopWakeupTimers();
    registry_.stopHeartbeats(kLabel);
    // Reports still waiting for the central manager go (one waiting out its
    // retry delay too): nothing would send them now.
    cmQueue_->purge();
    sendShutdownNotices();

    // Only a hold this thread has is given up: the signal thread has none.
    if (SemaphoreConfig::sharedHolds() > 0) SemaphoreConfig::v(kLabel);
    if (!SemaphoreConfig::holdsWrite()) SemaphoreConfig::p(kLabel);
    ZqNetProcess::shutdown();
    int expected = 0;
    if (statusListenerState_.compare_exchange_strong(expected, 2)) statusListener_.cancel();
    statusListener_.close();

    // The reports taken so far are made durable, and what follows them
    // run, while the jobs and the job queue are still there.
    StatusStoreScope::drainHandedOver();
    emptyTreesAtShutdown();
    closeQueuesAtShutdown();
    // The owners' mail decided before the shutdown goes, unless the mail
    // program stalls.
    if (!MailQueue::instance().flushFor(kMailFlushMs))
        dprintfx(D::ALWAYS, "%s: Mail still queued at shutdown is dropped.\n", kLabel);
    dprintfx(D::ALWAYS, "Shutdown completed. Exiting now.\n");
    // terminate writes the log buffer out for a non-zero status.
    terminate(exitStatus_);
}

void LmDaemon::sendShutdownNotices() {
    for (MachineQueue *queue : {&collectorQueue(), &resourceManagerQueue()}) {
        // What still waits for the manager is dropped (the queue purges it
        // at shutdown anyway), so that the notice does not wait behind a
        // reset that is retried while the manager is down.
        queue->purge();
        Semaphore sent(0, 0);
        // A refused notice goes at once (and posts its wait point).
        if (queue->enQueue(new ScheddShutdownOutboundTransaction(&sent))) sent.p();
    }
}

void LmDaemon::emptyTreesAtShutdown() {
    Semaphore &tree = registry_.globalScheddTreeLock;
    tree.p();
    dprintfx(D::ALWAYS, "%s: schedd shutting down with %d jobs on the queue.\n", kLabel,
             registry_.jobCountLocked());
    tree.v();
    // The jobs stay in the job queue; they are not deleted, so no
    // scheduler is told they were. The lines of each release are written
    // together. The process ends next: the jobs' memory goes with it.
    {
        LogBatch lines;
        registry_.releaseAll(kLabel, true);
    }

    dprintfx(D::LOCKS, "RES: %s: Attempting to get globalScheddReservationTreeLock, value = %d\n",
             kLabel, globalScheddReservationTreeLock.value());
    globalScheddReservationTreeLock.p();
    dprintfx(D::LOCKS, "RES: %s: Got globalScheddReservationTreeLock lock, value = %d\n", kLabel,
             globalScheddReservationTreeLock.value());
    int count = 0;
    {
        SimpleVector<BT_Path::PList> path(0, 5);
        for (Reservation *r = reservations_.locate_first(path); r; r = reservations_.locate_next(path))
            ++count;
    }
    dprintfx(D::ALWAYS, "RES: %s: schedd shutting down with %d reservations on the queue.\n",
             kLabel, count);
    for (;;) {
        SimpleVector<BT_Path::PList> path(0, 5);
        Reservation *r = reservations_.locate_first(path);
        if (!r) break;
        reservations_.delete_element(path);
        r->rel_ref(kLabel);
    }
    unlockScheddReservationTree(kLabel);
}

void LmDaemon::closeQueuesAtShutdown() {
    if (jobQueue_) {
        // No spool sync answers to the queue any more.
        spoolCommit_.shareWith(nullptr);
        // The next start reads the journal as it reads the dbm pair:
        // folding it in now would only delay the exit.
        jobQueue_->setFoldAtClose(false);
        delete jobQueue_;
        jobQueue_ = nullptr;
    }
    if (reservationQueue_) {
        delete reservationQueue_;
        reservationQueue_ = nullptr;
    }
    if (fairShareQueue_) {
        fairShareTable_->lockForWrite("void LmDaemon::shutdown()");
        fairShareTable_->setQueue(nullptr);
        fairShareTable_->unlock("void LmDaemon::shutdown()");
        delete fairShareQueue_;
        fairShareQueue_ = nullptr;
    }
}
