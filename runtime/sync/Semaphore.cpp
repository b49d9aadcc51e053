#include "runtime/sync/Semaphore.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <climits>
#include <cstdint>

#include "runtime/base/Error.h"
#include "runtime/sync/Futex.h"

namespace {

// The low half: the value and the shared holders, all that a writer waits
// on, so writers sleep on it. The high half: the waiting writers and a flag
// set while readers sleep; readers sleep on it, and whatever admits them
// clears the flag in the same change, so a reader about to sleep sees it.
constexpr uint64_t kField = 0xFFFF;
constexpr uint64_t kValueOne = 1;
constexpr uint64_t kSharedOne = uint64_t{1} << 16;
constexpr uint64_t kWriterOne = uint64_t{1} << 32;
constexpr uint64_t kReadersSleep = uint64_t{1} << 63;

unsigned valueOf(uint64_t s) { return static_cast<unsigned>(s & kField); }
unsigned sharedOf(uint64_t s) { return static_cast<unsigned>((s >> 16) & kField); }
unsigned writersOf(uint64_t s) { return static_cast<unsigned>((s >> 32) & kField); }
bool readersAdmitted(uint64_t s) { return valueOf(s) > 0 && writersOf(s) == 0; }

static_assert(std::endian::native == std::endian::little, "the low half comes first in memory");
// A job carries a dozen semaphores.
static_assert(sizeof(SemInternal) == 16);

uint32_t *writersWord(std::atomic<uint64_t> &state) { return reinterpret_cast<uint32_t *>(&state); }
uint32_t *readersWord(std::atomic<uint64_t> &state) { return reinterpret_cast<uint32_t *>(&state) + 1; }

// Holds are short: a waiter looks again this many times before it counts
// itself in and sleeps, which spares both sides a system call.
constexpr int kSpins = 64;

void cpuRelax() { __builtin_ia32_pause(); }

// A new state with the sleeping readers' flag cleared when it admits them.
uint64_t settled(uint64_t n) { return readersAdmitted(n) ? n & ~kReadersSleep : n; }

}  // namespace

SemInternal::SemInternal(int count) : state_(static_cast<uint64_t>(count)), count_(count) {
    ZQ_ASSERT(count >= 0 && static_cast<uint64_t>(count) < kField);
}

// Called with the states before and after a change, after which the
// semaphore may be gone: only the wakes' system calls may follow. Writers
// are woken as many as the value admits; the readers when the change
// cleared their flag, which it does only when no writer waits.
void SemInternal::wakeAdmitted(uint64_t before, uint64_t after) {
    if (valueOf(after) > 0 && sharedOf(after) == 0 && writersOf(after) > 0)
        Futex::wake(writersWord(state_),
                    static_cast<int>(std::min(valueOf(after), writersOf(after))));
    if ((before & kReadersSleep) && !(after & kReadersSleep))
        Futex::wake(readersWord(state_), INT_MAX);
}

void SemInternal::p() {
    uint64_t s = state_.load(std::memory_order_relaxed);
    bool counted = false;  // among the waiting writers
    int spins = kSpins;
    for (;;) {
        if (valueOf(s) > 0 && sharedOf(s) == 0) {
            uint64_t n = s - kValueOne - (counted ? kWriterOne : 0);
            // The last waiting writer in may admit readers that waited for
            // it alone, when the value is still positive.
            if (counted) n = settled(n);
            if (state_.compare_exchange_weak(s, n, std::memory_order_acquire, std::memory_order_relaxed)) {
                if (counted) wakeAdmitted(s, n);
                return;
            }
            continue;
        }
        if (!counted && spins-- > 0) {
            cpuRelax();
            s = state_.load(std::memory_order_relaxed);
            continue;
        }
        if (!counted) {
            ZQ_ASSERT(writersOf(s) < kField);
            if (!state_.compare_exchange_weak(s, s + kWriterOne, std::memory_order_relaxed)) continue;
            s += kWriterOne;
            counted = true;
        }
        Futex::wait(writersWord(state_), static_cast<uint32_t>(s));
        s = state_.load(std::memory_order_relaxed);
    }
}

void SemInternal::pr() {
    uint64_t s = state_.load(std::memory_order_relaxed);
    int spins = kSpins;
    for (;;) {
        // Writers go first so that a steady stream of readers cannot starve them.
        if (readersAdmitted(s)) {
            ZQ_ASSERT(sharedOf(s) < kField);
            if (state_.compare_exchange_weak(s, s + kSharedOne, std::memory_order_acquire, std::memory_order_relaxed))
                return;
            continue;
        }
        if (spins-- > 0) {
            cpuRelax();
            s = state_.load(std::memory_order_relaxed);
            continue;
        }
        if (!(s & kReadersSleep)) {
            if (!state_.compare_exchange_weak(s, s | kReadersSleep, std::memory_order_relaxed)) continue;
            s |= kReadersSleep;
        }
        Futex::wait(readersWord(state_), static_cast<uint32_t>(s >> 32));
        s = state_.load(std::memory_order_relaxed);
    }
}

void SemInternal::prAgain() {
    uint64_t s = state_.load(std::memory_order_relaxed);
    do {
        ZQ_ASSERT(sharedOf(s) > 0 && sharedOf(s) < kField);  // only a holder may add a hold
    } while (!state_.compare_exchange_weak(s, s + kSharedOne, std::memory_order_relaxed));
}

void SemInternal::v() {
    uint64_t s = state_.load(std::memory_order_relaxed);
    uint64_t n;
    do {
        if (sharedOf(s) > 0) {
            n = s - kSharedOne;
        } else {
            // released by no holder
            ZQ_ASSERT(count_ == 0 || valueOf(s) < static_cast<unsigned>(count_));
            ZQ_ASSERT(valueOf(s) < kField);
            n = settled(s + kValueOne);
        }
    } while (!state_.compare_exchange_weak(s, n, std::memory_order_release, std::memory_order_relaxed));
    wakeAdmitted(s, n);
}

void SemInternal::promote() {
    v();
    p();
}

void SemInternal::demote() {
    uint64_t s = state_.load(std::memory_order_relaxed);
    uint64_t n;
    do {
        ZQ_ASSERT(valueOf(s) < static_cast<unsigned>(count_));  // demoted by no exclusive holder
        ZQ_ASSERT(sharedOf(s) < kField);
        n = settled(s + kValueOne + kSharedOne);
    } while (!state_.compare_exchange_weak(s, n, std::memory_order_acq_rel, std::memory_order_relaxed));
    wakeAdmitted(s, n);
}

int SemInternal::value() const { return static_cast<int>(valueOf(state_.load(std::memory_order_acquire))); }

int SemInternal::sharedCount() const { return static_cast<int>(sharedOf(state_.load(std::memory_order_acquire))); }

int SemInternal::writersWaiting() const { return static_cast<int>(writersOf(state_.load(std::memory_order_acquire))); }

const char *SemInternal::state() const {
    uint64_t s = state_.load(std::memory_order_acquire);
    if (sharedOf(s) > 0) return "Shared Lock";
    return valueOf(s) > 0 ? "Unlocked" : "Locked Exclusive";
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
