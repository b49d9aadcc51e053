/*
 * Wraps one process-wide semaphore and pairs it with a per-thread record of holds, which decides
 * how each call behaves. Taking a lock updates the record after the semaphore grants it, and
 * releasing consults the record before touching the semaphore. The scoped helpers build on this:
 * what releaseShared answers is the count to hand to takeSharedAgain.
 */
#include "runtime/net/SemaphoreConfig.h"

#include "runtime/base/Log.h"

namespace {
struct Holds {
    int shared = 0;
    bool write = false;
};
thread_local Holds holds;

const char *name(const char *label) {
    return label ? label : "NULL";
}
}  // namespace

Semaphore &SemaphoreConfig::lock() {
    // Never destroyed: threads may still release it while the process exits.
    static Semaphore *config = new Semaphore(1, 0);
    return *config;
}

void SemaphoreConfig::p(const char *label) {
    Semaphore &s = lock();
    dprintfx(D::LOCKS,
             "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n",
             name(label), s.state());
    s.p();
    // Recorded only after s.p() returns, so the record never claims a lock the thread is still
    // waiting for.
    holds.write = true;
    dprintfx(D::LOCKS, "%s: Got Configuration write lock, (Current state is %s)\n", name(label),
             s.state());
}

void SemaphoreConfig::pr(const char *label) {
    Semaphore &s = lock();
    dprintfx(D::LOCKS,
             "LOCK: %s: Attempting to lock Configuration for read, (Current state is %s)\n",
             name(label), s.state());
    // A holder does not queue behind a waiting writer: the writer waits
    // for the hold the thread already has.
    if (holds.shared > 0)
        s.impl.prAgain();
    else
        s.pr();
    ++holds.shared;
    dprintfx(D::LOCKS,
             "%s: Got Configuration read lock, (Current state is %s, shared locks = %d)\n",
             name(label), s.state(), s.sharedCount());
}

int SemaphoreConfig::v(const char *label) {
    if (holds.write) {
        holds.write = false;
    } else if (holds.shared > 0) {
        --holds.shared;
    } else {
        // Without this exit s.v() would release a hold that belongs to some other thread.
        return 0;
    }
    Semaphore &s = lock();
    s.v();
    dprintfx(
        D::LOCKS,
        "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n",
        name(label), s.state(), s.sharedCount());
    return 1;
}

int SemaphoreConfig::holdShared(const char *label) {
    if (holds.write || holds.shared > 0) return 0;
    pr(label);
    return 1;
}

int SemaphoreConfig::releaseShared(const char *label) {
    if (holds.write) return 0;  // a writer's holds stay: v would give up the write one
    int released = 0;
    while (holds.shared > 0 && v(label)) ++released;
    return released;
}

void SemaphoreConfig::takeSharedAgain(const char *label, int count) {
    // With a count of 3, the first pr queues like any new reader; the other two find holds.shared
    // above 0 and go through prAgain, so a writer arriving in between cannot deadlock them.
    for (int i = 0; i < count; ++i) pr(label);
}

int SemaphoreConfig::sharedHolds() {
    return holds.shared;
}

bool SemaphoreConfig::holdsWrite() {
    return holds.write;
}

const char *SemaphoreConfig::state() {
    return lock().state();
}

int SemaphoreConfig::sharedCount() {
    return lock().sharedCount();
}
