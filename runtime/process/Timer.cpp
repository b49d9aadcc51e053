#include "runtime/process/Timer.h"

#include <pthread.h>

#include "runtime/base/Log.h"
#include "runtime/sync/Semaphore.h"
#include "runtime/sync/Thread.h"

namespace {
long msBetween(std::chrono::steady_clock::time_point from,
               std::chrono::steady_clock::time_point to) {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
    return d > 0 ? static_cast<long>(d) : 0;
}
}  // namespace

Timer::Timer() = default;

Timer::~Timer() {
    cancel();
}

int Timer::enable(long ms, SynchronizationEvent *event) {
    TimerMgr &m = TimerMgr::instance();
    std::lock_guard<std::mutex> guard(m.lock_);
    event_ = event;
    m.arm(this, Clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0));
    return 1;
}

void Timer::cancel() {
    TimerMgr &m = TimerMgr::instance();
    std::unique_lock<std::mutex> guard(m.lock_);
    m.disarm(this);
    state_ = kUnused;
    remainingMs_ = 0;
    // An expiry already running on another thread finishes before the
    // caller may free what the event uses.
    m.fired_.wait(
        guard, [&] { return m.firing_ != this || pthread_equal(m.firingThread_, pthread_self()); });
}

int Timer::suspend() {
    TimerMgr &m = TimerMgr::instance();
    std::lock_guard<std::mutex> guard(m.lock_);
    if (state_ != kArmed) return state_;
    remainingMs_ = msBetween(Clock::now(), deadline_);
    m.disarm(this);
    state_ = kSuspended;
    return state_;
}

int Timer::resume() {
    TimerMgr &m = TimerMgr::instance();
    std::lock_guard<std::mutex> guard(m.lock_);
    if (state_ != kSuspended) return state_;
    m.arm(this, Clock::now() + std::chrono::milliseconds(remainingMs_));
    return state_;
}

long Timer::get_remaining_time() {
    TimerMgr &m = TimerMgr::instance();
    std::lock_guard<std::mutex> guard(m.lock_);
    if (state_ == kArmed) return msBetween(Clock::now(), deadline_);
    if (state_ == kSuspended) return remainingMs_;
    return 0;
}

void Timer::adjust(long ms) {
    TimerMgr &m = TimerMgr::instance();
    std::lock_guard<std::mutex> guard(m.lock_);
    if (state_ != kArmed) return;
    m.arm(this, deadline_ + std::chrono::milliseconds(ms));
}

int Timer::status() {
    TimerMgr &m = TimerMgr::instance();
    std::lock_guard<std::mutex> guard(m.lock_);
    return state_;
}

TimerMgr &TimerMgr::instance() {
    // Never destroyed: the timer thread runs until the process ends.
    static TimerMgr *m = new TimerMgr;
    return *m;
}

void TimerMgr::setThreaded(bool threaded) {
    std::lock_guard<std::mutex> guard(lock_);
    threaded_ = threaded;
    if (threaded_ && !byDeadline_.empty()) startThreadLocked();
}

void TimerMgr::arm(Timer *t, Clock::time_point deadline) {
    disarm(t);
    t->deadline_ = deadline;
    t->state_ = Timer::kArmed;
    t->sequence_ = nextSequence_++;
    byDeadline_.emplace(deadline, t);
    if (threaded_) startThreadLocked();
    changed_.notify_all();
}

void TimerMgr::disarm(Timer *t) {
    for (auto it = byDeadline_.begin(); it != byDeadline_.end(); ++it) {
        if (it->second == t) {
            byDeadline_.erase(it);
            break;
        }
    }
}

void TimerMgr::startThreadLocked() {
    if (threadRunning_) return;
    int rc = Thread::start(threadBody, this, "TimerMgr");
    if (rc > 0)
        threadRunning_ = true;
    else
        dprintfx(D::ALWAYS, "TimerMgr: Unable to start the timer thread: %s.\n",
                 Thread::errorText(rc).c_str());
}

long TimerMgr::msUntilNext() {
    std::lock_guard<std::mutex> guard(lock_);
    if (byDeadline_.empty()) return -1;
    return msBetween(Clock::now(), byDeadline_.begin()->first);
}

int TimerMgr::fireDue() {
    int fired = 0;
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        if (byDeadline_.empty() || byDeadline_.begin()->first > Clock::now()) break;
        Timer *t = byDeadline_.begin()->second;
        byDeadline_.erase(byDeadline_.begin());
        t->state_ = Timer::kFired;
        SynchronizationEvent *event = t->event_;
        firing_ = t;
        firingThread_ = pthread_self();
        guard.unlock();
        if (event) event->post_ready();
        ++fired;
        guard.lock();
        firing_ = nullptr;
        fired_.notify_all();
    }
    return fired;
}

void TimerMgr::threadBody(void *arg) {
    auto *m = static_cast<TimerMgr *>(arg);
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(m->lock_);
            if (m->byDeadline_.empty())
                m->changed_.wait(guard);
            else {
                // A copy: the timer may be cancelled, and its entry freed,
                // while this thread waits.
                auto deadline = m->byDeadline_.begin()->first;
                m->changed_.wait_until(guard, deadline);
            }
        }
        m->fireDue();
    }
}

IntervalTimer::IntervalTimer(int lockNeeded) : lockNeeded_(lockNeeded) {}

IntervalTimer::~IntervalTimer() {
    stop();
}

int IntervalTimer::update_interval(int ms) {
    std::lock_guard<std::mutex> guard(lock_);
    int previous = interval_;
    interval_ = ms > 0 ? ms : 0;
    ++generation_;
    if (interval_ > 0 && !active_) {
        active_ = true;
        int rc = Thread::start(threadBody, this, "IntervalTimer");
        if (rc < 0) {
            active_ = false;
            interval_ = 0;
            if (rc != Thread::kRefused)
                dprintfx(D::ALWAYS, "IntervalTimer: Unable to start the timer thread: %s.\n",
                         Thread::errorText(rc).c_str());
        } else {
            ownThread_ = rc;
        }
    }
    changed_.notify_all();
    return previous;
}

int IntervalTimer::interval() {
    std::lock_guard<std::mutex> guard(lock_);
    return interval_;
}

void IntervalTimer::wakeup() {
    std::lock_guard<std::mutex> guard(lock_);
    woken_ = true;
    changed_.notify_all();
}

void IntervalTimer::wait_till_inactive() {
    std::unique_lock<std::mutex> guard(lock_);
    // The action itself cannot wait for its own end.
    if (active_ && Thread::origin_thread()->number() == ownThread_) return;
    changed_.wait(guard, [this] { return !active_; });
}

void IntervalTimer::stop() {
    update_interval(0);
    wait_till_inactive();
}

void IntervalTimer::threadBody(void *self) {
    static_cast<IntervalTimer *>(self)->run();
}

void IntervalTimer::run() {
    std::unique_lock<std::mutex> guard(lock_);
    while (interval_ > 0) {
        uint64_t generation = generation_;
        changed_.wait_for(guard, std::chrono::milliseconds(interval_),
                          [&] { return woken_ || interval_ == 0 || generation_ != generation; });
        if (interval_ == 0) break;
        if (!woken_ && generation_ != generation) continue;  // a new period starts now
        woken_ = false;
        guard.unlock();
        if (lockNeeded_) Thread::gainControl();
        do_action();
        if (lockNeeded_) Thread::loseControl();
        guard.lock();
    }
    active_ = false;
    changed_.notify_all();
}
