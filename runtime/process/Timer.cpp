#include "runtime/process/Timer.h"

#include "runtime/base/Log.h"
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
    // caller may free what the event uses. On the firing thread itself
    // (from this or another timer's expiry) nothing of this timer runs.
    m.fired_.wait(guard, [&] { return !m.firingElsewhere(this); });
}

void Timer::disarm() {
    TimerMgr &m = TimerMgr::instance();
    std::lock_guard<std::mutex> guard(m.lock_);
    m.disarm(this);
    state_ = kUnused;
    remainingMs_ = 0;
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
    changed_.notify_all();
}

void TimerMgr::arm(Timer *t, Clock::time_point deadline) {
    disarm(t);
    t->deadline_ = deadline;
    t->state_ = Timer::kArmed;
    t->where_ = byDeadline_.emplace(deadline, t);
    t->queued_ = true;
    if (threaded_) startThreadLocked();
    // The thread sleeps until the first deadline; only a new first one
    // changes that.
    if (t->where_ == byDeadline_.begin()) changed_.notify_all();
}

void TimerMgr::disarm(Timer *t) {
    if (!t->queued_) return;
    byDeadline_.erase(t->where_);
    t->queued_ = false;
}

bool TimerMgr::firingElsewhere(const Timer *t) const {
    return firing_ == t && !pthread_equal(firingThread_, pthread_self());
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
    if (firingNow_) return 0;
    firingNow_ = true;
    firingThread_ = pthread_self();
    for (;;) {
        if (byDeadline_.empty() || byDeadline_.begin()->first > Clock::now()) break;
        Timer *t = byDeadline_.begin()->second;
        disarm(t);
        t->state_ = Timer::kFired;
        SynchronizationEvent *event = t->event_;
        firing_ = t;
        guard.unlock();
        // The event may free the timer; nothing of it is touched after.
        if (event) event->post_ready();
        ++fired;
        guard.lock();
        firing_ = nullptr;
        fired_.notify_all();
    }
    firingNow_ = false;
    return fired;
}

void TimerMgr::threadBody(void *arg) {
    auto *m = static_cast<TimerMgr *>(arg);
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(m->lock_);
            for (;;) {
                if (!m->threaded_ || m->byDeadline_.empty()) {
                    m->changed_.wait(guard);
                    continue;
                }
                // A copy: the timer may be cancelled, and its entry freed,
                // while this thread waits.
                auto deadline = m->byDeadline_.begin()->first;
                if (Clock::now() >= deadline) break;
                m->changed_.wait_until(guard, deadline);
            }
        }
        m->fireDue();
    }
}

IntervalTimer::IntervalTimer(int lockNeeded) : lockNeeded_(lockNeeded) {}

IntervalTimer::~IntervalTimer() {
    std::lock_guard<std::mutex> guard(lock_);
    interval_ = 0;
    wokenWhileRunning_ = false;
    timer_.disarm();
    // Destroyed by its own action: the action's caller must not touch the
    // object again. On any other thread the destruction of timer_ waits
    // for an expiry still running.
    if (runningHereLocked() && destroyed_) *destroyed_ = true;
}

bool IntervalTimer::runningHereLocked() const {
    return running_ && pthread_equal(actionThread_, pthread_self());
}

int IntervalTimer::update_interval(int ms) {
    std::lock_guard<std::mutex> guard(lock_);
    int previous = interval_;
    interval_ = ms > 0 ? ms : 0;
    if (interval_ == 0) {
        wokenWhileRunning_ = false;
        timer_.disarm();
        idle_.notify_all();
    } else if (!running_) {
        // A running action arms the next period when it ends.
        timer_.enable(interval_, &expiry_);
    }
    return previous;
}

int IntervalTimer::interval() {
    std::lock_guard<std::mutex> guard(lock_);
    return interval_;
}

void IntervalTimer::wakeup() {
    std::lock_guard<std::mutex> guard(lock_);
    if (interval_ == 0) return;
    if (running_)
        wokenWhileRunning_ = true;
    else
        timer_.enable(0, &expiry_);
}

void IntervalTimer::wait_till_inactive() {
    std::unique_lock<std::mutex> guard(lock_);
    // The action itself cannot wait for its own end.
    if (runningHereLocked()) return;
    idle_.wait(guard, [this] { return interval_ == 0 && !running_; });
}

void IntervalTimer::stop() {
    update_interval(0);
    wait_till_inactive();
}

void IntervalTimer::fire() {
    bool destroyed = false;
    // A copy: the action may destroy the timer.
    const bool underControl = lockNeeded_ != 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Stopped after the expiry was taken off the queue.
        if (interval_ == 0 || running_) return;
        running_ = true;
        actionThread_ = pthread_self();
        destroyed_ = &destroyed;
    }
    if (underControl) Thread::gainControl();
    do_action();
    if (underControl) Thread::loseControl();
    if (destroyed) return;
    std::lock_guard<std::mutex> guard(lock_);
    destroyed_ = nullptr;
    running_ = false;
    if (interval_ > 0) timer_.enable(wokenWhileRunning_ ? 0 : interval_, &expiry_);
    wokenWhileRunning_ = false;
    idle_.notify_all();
}
