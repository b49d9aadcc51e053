// Semaphore serves as a lock (count 1: one exclusive holder or many shared
// holders) and as a wait point (count 0: p blocks until another thread's v).
// The handle forwards to its implementation, whose value and shared-holder
// count the "LOCK:" traces print. A job carries a dozen of them, so the
// implementation is one word of counts that its waiters sleep on (a futex):
// a release wakes only whom it lets in, one waiting writer or else the
// waiting readers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

class Thread;

class SynchronizationEvent {
public:
    virtual ~SynchronizationEvent() = default;
    // What the event does when it fires (a timer's expiry, a child's end).
    virtual void post_ready() {}
};

class SemInternal {
public:
    explicit SemInternal(int count);

    void p();   // exclusive: waits for the value to be positive and no shared holder
    void pr();  // shared: waits while an exclusive holder or a waiting writer exists
    // Another shared hold for a caller that has one already. It never waits:
    // a waiting writer waits for the caller's first hold, so queueing behind
    // it would wait for ever.
    void prAgain();
    // Releases a shared hold when there is one, else raises the value. A
    // lock (count 1) released while nobody holds it is a fatal error: it
    // would let two holders in.
    void v();
    // Shared to exclusive. The shared hold is given up before the exclusive
    // one is taken, so two threads promoting at once cannot deadlock; the
    // caller must not assume the state it read under the shared hold.
    void promote();
    void pr_promote() { promote(); }
    void demote();  // exclusive to shared, with no gap in between

    int value() const;
    int sharedCount() const;
    int writersWaiting() const;  // threads blocked in p()
    const char *state() const;  // "Unlocked", "Locked Exclusive" or "Shared Lock"

private:
    // The value and the shared holders (16 bits each) in the low half, the
    // waiting writers and a flag that readers sleep in the high half; each
    // kind of waiter sleeps on the half that holds what it waits for.
    std::atomic<uint64_t> state_;
    const int count_;  // the value of the free lock; 0 for a wait point

    void wakeAdmitted(uint64_t before, uint64_t after);
};

class Semaphore : public SynchronizationEvent {
public:
    enum sem_type { DEFAULT = 0 };
    explicit Semaphore(int count = 1, int unused = 0, sem_type type = DEFAULT);
    ~Semaphore() override = default;
    Semaphore(const Semaphore &) = delete;
    Semaphore &operator=(const Semaphore &) = delete;

    void post_ready() override { v(); }
    virtual void p() { impl.p(); }
    virtual void pr() { impl.pr(); }
    virtual void v() { impl.v(); }
    virtual void p(Thread *) { impl.p(); }
    virtual void pr(Thread *) { impl.pr(); }
    virtual void v(Thread *) { impl.v(); }
    virtual void pr_promote() { impl.pr_promote(); }
    virtual void promote() { impl.promote(); }
    virtual void demote() { impl.demote(); }

    int value() const { return impl.value(); }
    int sharedCount() const { return impl.sharedCount(); }
    const char *state() const { return impl.state(); }

    SemInternal impl;
};

// Exclusive hold for the scope; the lock traces stay with the callers.
class SemaphoreWriteGuard {
public:
    explicit SemaphoreWriteGuard(Semaphore &s) : s_(s) { s_.p(); }
    ~SemaphoreWriteGuard() { s_.v(); }
    SemaphoreWriteGuard(const SemaphoreWriteGuard &) = delete;
    SemaphoreWriteGuard &operator=(const SemaphoreWriteGuard &) = delete;

private:
    Semaphore &s_;
};

class SemaphoreReadGuard {
public:
    explicit SemaphoreReadGuard(Semaphore &s) : s_(s) { s_.pr(); }
    ~SemaphoreReadGuard() { s_.v(); }
    SemaphoreReadGuard(const SemaphoreReadGuard &) = delete;
    SemaphoreReadGuard &operator=(const SemaphoreReadGuard &) = delete;

private:
    Semaphore &s_;
};

class Mutex {
public:
    void lock() { m_.lock(); }
    void unlock() { m_.unlock(); }
    bool try_lock() { return m_.try_lock(); }
    std::mutex &native() { return m_; }

private:
    std::mutex m_;
};

class Condition {
public:
    // Waits on the mutex the caller holds; wakes on signal or broadcast.
    void wait(Mutex &m);
    // As wait, for at most ms milliseconds; false on time-out.
    bool timedWait(Mutex &m, long ms);
    void signal() { cv_.notify_one(); }
    void broadcast() { cv_.notify_all(); }

private:
    std::condition_variable_any cv_;
};

// A one-shot event: do_post records a value and wakes every waiter; wait
// blocks until posted and answers the value. An event destroyed unposted
// wakes its waiters with -1; the destructor returns once they have left.
class Event : public SynchronizationEvent {
public:
    Event() = default;
    ~Event() override;
    void do_post(int value);
    void post_ready() override;  // posts 0 unless already posted
    int wait();
    // As wait, for at most ms milliseconds; false on time-out.
    bool timedWait(long ms, int *value);
    bool posted() const;
    void reset();
    // The number of threads waiting now.
    int waiting() const;

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    int value_ = 0;
    bool posted_ = false;
    int waiters_ = 0;
};
