// Threads of the runtime. Every thread has a record (origin_thread()) that
// says what the runtime knows of its work: above all the peer machine it is
// exchanging with, whose protocol version decides which list forms are
// written and read, and whether it holds the global thread control.
//
// The global thread control serialises the transactions of a daemon up to
// their first block: a transaction takes it at its start (unless its class
// runs without it), and the stream and storage layers give it up for the
// rest of the transaction right before a call that would wait (a peer's
// bytes, room to write, stable storage). It is never taken back inside the
// transaction: it is only ever taken first, with no other lock held, so a
// thread holding a daemon lock never waits for it. Handlers guard shared
// state with their own locks. gainControl and loseControl are idempotent
// for the calling thread, and a thread that ends while holding it gives it
// up.
#pragma once

#include <cstddef>

#include "runtime/base/String.h"

class Machine;
class TransAction;

// How a thread is started. Detached threads go away on their own; a
// joinable one is waited for with Thread::join. A thread that reports ready
// itself (a listener that must open its socket first) holds up
// Thread::synchronize until it calls Thread::ready.
struct ThreadAttrs {
    bool detached = true;
    size_t stackSize = 0;  // 0: the system's default
    bool reportsReady = false;
};

class Thread {
  public:
    using Function = void (*)(void *);

    // The answer of start when no thread may be started now (the running
    // limit is reached, or the process has stopped starting threads). The
    // runtime logs that case itself; callers log only other failures.
    static constexpr int kRefused = -99;

    static const ThreadAttrs default_attrs;

    // Starts fn(arg) on a new thread named name. The answer is the thread's
    // number (1 or more), -errno when the system refuses, or kRefused.
    static int start(const ThreadAttrs &attrs, Function fn, void *arg, const char *name);
    static int start(Function fn, void *arg, const char *name);

    // Waits for a joinable thread to end; 0 when joined, -1 when the number
    // names no joinable thread of this process.
    static int join(int number);

    // Waits until every thread started so far runs (and, for those that
    // report ready, has reported). Answers 0.
    static int synchronize();
    // The calling thread reports that it is ready (see ThreadAttrs).
    static void ready();

    // Started threads that have not ended yet.
    static int active_thread_count();
    // Limit of running threads, 0 for none; start answers kRefused above it.
    static void setMaxThreads(int limit);
    // From now on start answers kRefused (the process is ending).
    static void refuseNewThreads();

    // The global thread control.
    static void gainControl();
    static void loseControl();
    static bool holdsControl();

    // The text of a negative start answer.
    static string errorText(int rc);

    // The record of the calling thread; never null.
    static Thread *origin_thread();

    // 0 for a thread the runtime did not start (the main thread).
    int number() const { return number_; }
    const string &name() const { return name_; }

    Machine *peerMachine() const { return peer_; }
    // Sets the peer the thread exchanges with (null: no peer).
    void setPeerMachine(Machine *peer) { peer_ = peer; }
    // The protocol version the header of the connection in progress
    // announced; 0 when the exchange has none (an outbound one, where the
    // peer machine's recorded version applies).
    int peerVersion() const { return peerVersion_; }
    void setPeerVersion(int version) { peerVersion_ = version; }
    TransAction *currentTransaction() const { return transaction_; }
    void setCurrentTransaction(TransAction *t) { transaction_ = t; }

  private:
    friend struct ThreadLaunch;
    Machine *peer_ = nullptr;
    int peerVersion_ = 0;
    TransAction *transaction_ = nullptr;
    bool holdsControl_ = false;
    int number_ = 0;
    string name_;
};

// Sets the calling thread's peer machine (and the version its connection
// announced, 0 for none) for the scope and restores the previous ones
// afterwards.
class PeerScope {
  public:
    explicit PeerScope(Machine *peer, int version = 0)
        : saved_(Thread::origin_thread()->peerMachine()),
          savedVersion_(Thread::origin_thread()->peerVersion()) {
        Thread::origin_thread()->setPeerMachine(peer);
        Thread::origin_thread()->setPeerVersion(version);
    }
    ~PeerScope() {
        Thread::origin_thread()->setPeerMachine(saved_);
        Thread::origin_thread()->setPeerVersion(savedVersion_);
    }
    PeerScope(const PeerScope &) = delete;
    PeerScope &operator=(const PeerScope &) = delete;

  private:
    Machine *saved_;
    int savedVersion_;
};
