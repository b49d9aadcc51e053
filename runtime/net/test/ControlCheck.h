// A check that a call made holding the global thread control gives the
// control up while it waits and does not take it back afterwards, for the
// tests of the layers that wait (streams, transports, storage).
#pragma once

#include <gtest/gtest.h>

#include "runtime/sync/Semaphore.h"
#include "runtime/sync/Thread.h"

namespace control_check {
// Every wait of the check is bounded, also when the code under test fails.
constexpr long kBoundMs = 20000;

// A call that waits until unblock() is called from another thread.
struct Blocking {
    virtual ~Blocking() = default;
    virtual bool call() = 0;
    virtual void unblock() = 0;
};

// The thread that holds the control and then makes the blocking call.
struct Caller {
    Blocking *blocking;
    Event holding;
    Event done;  // 1: the call succeeded; +2: the control was held after it
    static void body(void *p) {
        auto *c = static_cast<Caller *>(p);
        Thread::gainControl();
        c->holding.do_post(1);
        bool ok = c->blocking->call();
        bool held = Thread::holdsControl();
        Thread::loseControl();
        c->done.do_post((ok ? 1 : 0) + (held ? 2 : 0));
    }
};

// Another thread that takes the control while the caller waits.
struct Taker {
    Event got;
    Event release;
    static void body(void *p) {
        auto *t = static_cast<Taker *>(p);
        Thread::gainControl();
        t->got.do_post(1);
        int v = 0;
        t->release.timedWait(kBoundMs, &v);
        Thread::loseControl();
    }
};

// Runs blocking.call() on a thread that holds the control; while it waits
// another thread must get the control, and the call must end (after
// unblock()) without the control while that thread still holds it.
inline void expectControlGivenUpDuring(Blocking &blocking) {
    ThreadAttrs joinable;
    joinable.detached = false;
    Caller caller{&blocking, {}, {}};
    int callerThread = Thread::start(joinable, Caller::body, &caller, "Caller");
    ASSERT_GT(callerThread, 0);
    int v = 0;
    EXPECT_TRUE(caller.holding.timedWait(kBoundMs, &v));

    Taker taker;
    int takerThread = Thread::start(joinable, Taker::body, &taker, "Taker");
    EXPECT_GT(takerThread, 0);
    // The caller now waits inside its call: the control is free.
    if (takerThread > 0) {
        EXPECT_TRUE(taker.got.timedWait(kBoundMs, &v));
    }

    // Had the caller taken the control back after its wait, it would still
    // be waiting for the taker.
    blocking.unblock();
    int outcome = -1;
    EXPECT_TRUE(caller.done.timedWait(kBoundMs, &outcome));
    EXPECT_EQ(outcome, 1);  // the call succeeded and the control was not held
    taker.release.do_post(1);
    if (takerThread > 0) {
        EXPECT_EQ(Thread::join(takerThread), 0);
    }
    EXPECT_EQ(Thread::join(callerThread), 0);
}
}  // namespace control_check
