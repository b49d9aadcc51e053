/*
 * Keeps entries sorted by due time and uses a single timer, set for the earliest one. When it
 * expires, processDue() takes out and processes what is due, then arms the timer for the rest. The
 * lock guards the map and the processing state but is released around each process() call, so
 * entries may use the queue from there.
 */
#include "runtime/process/TimeDelayQueue.h"

#include <chrono>

namespace {
using WallClock = std::chrono::system_clock;
}  // namespace

TimeDelayQueue::TimeDelayQueue() = default;

TimeDelayQueue::~TimeDelayQueue() {
    std::lock_guard<std::mutex> guard(lock_);
    entries_.clear();
    // Disarms without waiting: a running processDue() may need this lock to finish. The wait comes
    // later, when timer_ is destroyed with the lock released.
    timer_.disarm();
    if (processing_ && pthread_equal(processingThread_, pthread_self()) && destroyed_)
        *destroyed_ = true;
}

int TimeDelayQueue::enqueue(TimeDelayEntry *entry) {
    if (!entry) return 0;
    std::lock_guard<std::mutex> guard(lock_);
    auto it = entries_.emplace(entry->get_timestamp(), entry);
    // A running expiry arms the timer when it ends.
    if (!processing_ && it == entries_.begin()) armLocked();
    return 1;
}

int TimeDelayQueue::dequeue(TimeDelayEntry *entry) {
    std::lock_guard<std::mutex> guard(lock_);
    // Searches by pointer, without reading the entry's timestamp. The timer is left alone; an
    // expiry that finds nothing due just arms it again.
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second == entry) {
            entries_.erase(it);
            return 1;
        }
    }
    return 0;
}

int TimeDelayQueue::size() {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<int>(entries_.size());
}

void TimeDelayQueue::armLocked() {
    if (entries_.empty()) {
        timer_.disarm();
        return;
    }
    auto left = WallClock::from_time_t(entries_.begin()->first) - WallClock::now();
    // Rounded up so the timer does not aim short of the due time: 1.2 ms left becomes 2.
    long ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    timer_.enable(ms > 0 ? ms : 0, &expiry_);
}

void TimeDelayQueue::processDue() {
    bool destroyed = false;
    std::unique_lock<std::mutex> guard(lock_);
    processing_ = true;
    processingThread_ = pthread_self();
    destroyed_ = &destroyed;
    // An entry is due by the wall clock, whatever the timer measured: after
    // the clock was set back the timer is armed again.
    while (!entries_.empty() &&
           WallClock::from_time_t(entries_.begin()->first) <= WallClock::now()) {
        TimeDelayEntry *entry = entries_.begin()->second;
        // Removed before process(), which may delete the entry.
        entries_.erase(entries_.begin());
        guard.unlock();
        entry->process();
        // The flag lives on this stack, so it can be read even when process() has destroyed the
        // queue; no member may be touched then.
        if (destroyed) return;
        guard.lock();
    }
    destroyed_ = nullptr;
    processing_ = false;
    armLocked();
}
