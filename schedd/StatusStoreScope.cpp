#include "schedd/StatusStoreScope.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "runtime/base/Log.h"
#include "runtime/sync/Thread.h"

namespace {
thread_local StatusStoreScope *active = nullptr;

void logFailedSync(int e) {
    dprintfx(D::ALWAYS, "Cannot make the stored step changes durable, errno = %d (%s).\n", e,
             strerror(e));
}

// One thread that takes the handed-over scopes in the order they ended,
// waits for each one's writes and runs its actions. Never destroyed: its
// thread may still wait when the process exits.
class DurabilityWaiter {
  public:
    struct Entry {
        JobQueue *queue = nullptr;
        JobQueue::Pending last;
        bool wrote = false;
        std::vector<std::function<void()>> held;
    };

    static DurabilityWaiter &instance() {
        static DurabilityWaiter *const waiter = new DurabilityWaiter;
        return *waiter;
    }

    // False when no thread could be started: the caller waits itself.
    bool hand(Entry &entry) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!started_) {
            if (Thread::start(body, this, "status durability waiter") < 0) return false;
            started_ = true;
        }
        entries_.push_back(std::move(entry));
        work_.notify_one();
        return true;
    }

    void drain() {
        std::unique_lock<std::mutex> hold(mutex_);
        idle_.wait(hold, [this] { return entries_.empty() && !busy_; });
    }

    static void finish(Entry &entry) {
        if (entry.wrote && entry.queue->waitDurable(entry.last) != 0) logFailedSync(errno);
        for (std::function<void()> &action : entry.held) action();
    }

  private:
    static void body(void *self) { static_cast<DurabilityWaiter *>(self)->run(); }

    void run() {
        std::unique_lock<std::mutex> hold(mutex_);
        for (;;) {
            work_.wait(hold, [this] { return !entries_.empty(); });
            Entry entry = std::move(entries_.front());
            entries_.pop_front();
            busy_ = true;
            hold.unlock();
            finish(entry);
            entry.held.clear();
            hold.lock();
            busy_ = false;
            if (entries_.empty()) idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_, idle_;
    std::deque<Entry> entries_;
    bool started_ = false;
    bool busy_ = false;
};
}  // namespace

StatusStoreScope::StatusStoreScope(JobQueue *queue, End end)
    : queue_(queue), end_(end), outer_(active) {
    active = this;
}

StatusStoreScope::~StatusStoreScope() {
    active = outer_;
    // A scope within another one leaves its actions to the outer one.
    if (end_ == End::HandOver && !outer_) {
        if (!wrote_ && held_.empty()) return;
        DurabilityWaiter::Entry entry{queue_, last_, wrote_, std::move(held_)};
        if (DurabilityWaiter::instance().hand(entry)) return;
        DurabilityWaiter::finish(entry);
        return;
    }
    waitAndRun();
}

void StatusStoreScope::waitAndRun() {
    if (wrote_ && queue_->waitDurable(last_) != 0) logFailedSync(errno);
    for (std::function<void()> &action : held_) afterDurable(std::move(action));
}

JobQueue::Pending *StatusStoreScope::pendingSlot(JobQueue *queue) {
    if (!active || !queue || active->queue_ != queue) return nullptr;
    return &active->slot_;
}

void StatusStoreScope::written(JobQueue *queue, const JobQueue::Pending &pending) {
    if (!active || active->queue_ != queue) return;
    // Later writes have higher numbers; the queue's files opened again
    // since an earlier write make the last one the one to wait for.
    active->last_ = pending;
    active->wrote_ = true;
}

void StatusStoreScope::afterDurable(std::function<void()> action) {
    if (active && (active->wrote_ || active->end_ == End::HandOver)) {
        active->held_.push_back(std::move(action));
        return;
    }
    action();
}

void StatusStoreScope::drainHandedOver() { DurabilityWaiter::instance().drain(); }
