// The stores of one status report, made durable after the step's lock is
// let go. While a scope lives on a thread, the step records the daemon
// writes there are not waited for one by one under the lock: each goes into
// the job queue at once, and when the scope ends (after the step's lock is
// released) one wait covers them all, so the sync is shared with every
// other report meanwhile and nobody waits for the step's lock over a sync.
// What must follow the change's durability (the reports to the central
// manager, the job end) is held by the scope and run after that wait.
// Without a scope, a store waits for its sync as before.
//
// A scope that hands over (a report read from a connection whose peer has
// its answer already) does not wait at all: its writes and held actions go
// to the daemon's one durability waiter, which waits for each scope's
// writes in the order the scopes ended and then runs its actions. The
// connection's thread reads its next report meanwhile, so consecutive
// reports of one connection share syncs.
#pragma once

#include <functional>
#include <vector>

#include "runtime/store/JobQueue.h"

class StatusStoreScope {
  public:
    enum class End { Wait, HandOver };

    explicit StatusStoreScope(JobQueue *queue, End end = End::Wait);
    // Waits until the scope's writes are durable, then runs what it held;
    // a scope that hands over leaves both to the durability waiter.
    ~StatusStoreScope();
    StatusStoreScope(const StatusStoreScope &) = delete;
    StatusStoreScope &operator=(const StatusStoreScope &) = delete;

    // Where a store on this thread to queue puts its pending write: the
    // active scope's slot, or null when the store is to wait itself.
    static JobQueue::Pending *pendingSlot(JobQueue *queue);
    // A write the caller made with pendingSlot's slot is in the queue.
    static void written(JobQueue *queue, const JobQueue::Pending &pending);
    // Runs action now, or when the active scope of this thread has made
    // its writes durable. Within a scope that hands over, every action is
    // held, so that it does not pass those of the connection's earlier
    // reports.
    static void afterDurable(std::function<void()> action);
    // Waits until every handed-over scope's writes were waited for and
    // its actions ran (before the daemon closes its job queue).
    static void drainHandedOver();

  private:
    void waitAndRun();

    JobQueue *queue_;
    End end_;
    JobQueue::Pending slot_;
    JobQueue::Pending last_;
    bool wrote_ = false;
    std::vector<std::function<void()>> held_;
    StatusStoreScope *outer_;
};
