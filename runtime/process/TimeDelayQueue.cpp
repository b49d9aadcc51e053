#include "runtime/process/TimeDelayQueue.h"

#include <chrono>

#include "runtime/base/Log.h"
#include "runtime/sync/Thread.h"

TimeDelayQueue::TimeDelayQueue() = default;

TimeDelayQueue::~TimeDelayQueue() {
    std::unique_lock<std::mutex> guard(lock_);
    stopping_ = true;
    entries_.clear();
    changed_.notify_all();
    changed_.wait(guard, [this] { return !running_; });
}

int TimeDelayQueue::enqueue(TimeDelayEntry *entry) {
    if (!entry) return 0;
    std::lock_guard<std::mutex> guard(lock_);
    if (stopping_) return 0;
    if (!running_) {
        int rc = Thread::start(threadBody, this, "TimeDelayQueue");
        if (rc < 0) {
            if (rc != Thread::kRefused)
                dprintfx(D::ALWAYS, "TimeDelayQueue: Unable to start its thread: %s.\n",
                         Thread::errorText(rc).c_str());
            return 0;
        }
        running_ = true;
    }
    entries_.emplace(entry->get_timestamp(), entry);
    changed_.notify_all();
    return 1;
}

int TimeDelayQueue::dequeue(TimeDelayEntry *entry) {
    std::lock_guard<std::mutex> guard(lock_);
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

void TimeDelayQueue::threadBody(void *self) {
    static_cast<TimeDelayQueue *>(self)->run();
}

void TimeDelayQueue::run() {
    using Clock = std::chrono::system_clock;
    std::unique_lock<std::mutex> guard(lock_);
    while (!stopping_) {
        if (entries_.empty()) {
            changed_.wait(guard);
            continue;
        }
        auto first = entries_.begin();
        Clock::time_point due = Clock::from_time_t(first->first);
        if (Clock::now() < due) {
            changed_.wait_until(guard, due);
            continue;
        }
        TimeDelayEntry *entry = first->second;
        entries_.erase(first);
        guard.unlock();
        entry->process();
        guard.lock();
    }
    running_ = false;
    changed_.notify_all();
}
