#include "runtime/sync/Semaphore.h"

#include <chrono>
#include <cstdint>

#include "runtime/base/Error.h"

namespace {

// The mutex and condition a semaphore waits on. Semaphores that share a
// pair wake each other's waiters, which then test their own counts again.
struct WaitPair {
    std::mutex m;
    std::condition_variable cv;
};

constexpr unsigned kWaitPairs = 512;

WaitPair &waitPair(const SemInternal *s) {
    // Never destroyed: detached threads still take locks while the process exits.
    static WaitPair *const pairs = new WaitPair[kWaitPairs];
    uintptr_t a = reinterpret_cast<uintptr_t>(s) >> 4;
    return pairs[(a ^ (a >> 9) ^ (a >> 18)) % kWaitPairs];
}

}  // namespace

void SemInternal::p() {
    WaitPair &w = waitPair(this);
    std::unique_lock<std::mutex> lk(w.m);
    ++writersWaiting_;
    w.cv.wait(lk, [this] { return value_ > 0 && shared_ == 0; });
    --writersWaiting_;
    --value_;
}

void SemInternal::pr() {
    WaitPair &w = waitPair(this);
    std::unique_lock<std::mutex> lk(w.m);
    // Writers go first so that a steady stream of readers cannot starve them.
    w.cv.wait(lk, [this] { return value_ > 0 && writersWaiting_ == 0; });
    ++shared_;
}

void SemInternal::prAgain() {
    std::lock_guard<std::mutex> lk(waitPair(this).m);
    ZQ_ASSERT(shared_ > 0);  // only a holder may add a hold
    ++shared_;
}

// The waiters are woken under the mutex: a waiter that finds the lock free
// may return and destroy the semaphore as soon as the mutex is released.
void SemInternal::v() {
    WaitPair &w = waitPair(this);
    std::lock_guard<std::mutex> lk(w.m);
    if (shared_ > 0) {
        --shared_;
    } else {
        ZQ_ASSERT(count_ == 0 || value_ < count_);  // released by no holder
        ++value_;
    }
    w.cv.notify_all();
}

void SemInternal::promote() {
    v();
    p();
}

void SemInternal::demote() {
    WaitPair &w = waitPair(this);
    std::lock_guard<std::mutex> lk(w.m);
    ZQ_ASSERT(value_ < count_);  // demoted by no exclusive holder
    ++value_;
    ++shared_;
    w.cv.notify_all();
}

int SemInternal::value() const {
    std::lock_guard<std::mutex> lk(waitPair(this).m);
    return value_;
}

int SemInternal::sharedCount() const {
    std::lock_guard<std::mutex> lk(waitPair(this).m);
    return shared_;
}

int SemInternal::writersWaiting() const {
    std::lock_guard<std::mutex> lk(waitPair(this).m);
    return writersWaiting_;
}

const char *SemInternal::state() const {
    std::lock_guard<std::mutex> lk(waitPair(this).m);
    if (shared_ > 0) return "Shared Lock";
    return value_ > 0 ? "Unlocked" : "Locked Exclusive";
}

Semaphore::Semaphore(int count, int, sem_type) : impl(count) {}

void Condition::wait(Mutex &m) { cv_.wait(m.native()); }

bool Condition::timedWait(Mutex &m, long ms) {
    return cv_.wait_for(m.native(), std::chrono::milliseconds(ms)) == std::cv_status::no_timeout;
}

Event::~Event() {
    // Waiters must not sleep forever on an event that goes away unposted,
    // nor touch it after it is gone: wake them and wait until they leave.
    do_post(-1);
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [this] { return waiters_ == 0; });
}

// As in SemInternal::v: a woken waiter may destroy the event at once.
void Event::do_post(int value) {
    std::lock_guard<std::mutex> lk(m_);
    if (posted_) return;
    value_ = value;
    posted_ = true;
    cv_.notify_all();
}

void Event::post_ready() { do_post(0); }

int Event::wait() {
    std::unique_lock<std::mutex> lk(m_);
    ++waiters_;
    cv_.wait(lk, [this] { return posted_; });
    int value = value_;
    if (--waiters_ == 0) cv_.notify_all();
    return value;
}

bool Event::timedWait(long ms, int *value) {
    std::unique_lock<std::mutex> lk(m_);
    ++waiters_;
    bool got = cv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return posted_; });
    if (got && value) *value = value_;
    if (--waiters_ == 0) cv_.notify_all();
    return got;
}

bool Event::posted() const {
    std::lock_guard<std::mutex> lk(m_);
    return posted_;
}

void Event::reset() {
    std::lock_guard<std::mutex> lk(m_);
    posted_ = false;
    value_ = 0;
}

int Event::waiting() const {
    std::lock_guard<std::mutex> lk(m_);
    return waiters_;
}
