// Machine queues: the outbound transactions for one destination, sent in
// order by one thread per queue. The thread connects (with a time-out),
// runs each transaction on the connection, and after a failure asks the
// transaction's reInit: 0 give up, 1 retry the same target after a delay
// that doubles up to a limit, 2 the transaction went to another queue. The
// connection is kept while transactions wait and ends with the queue's own
// end-of-transmission transaction when the queue runs empty.
//
// A queue is addressed by a Unix path, or by a host and a port (or a
// service name when the port is 0). A queue by path reaches only a
// listener run by root or the administrator unless its peer rule says
// otherwise. It is reference counted: the owner and the running thread
// each hold a reference, and it deletes itself at 0.
//
// Who owns a transaction: its reference count, and nobody else. enQueue
// takes one reference for the queue, whatever the answer; the queue drops
// it when the transaction leaves (sent, given up, moved, purged) and at
// once when it refuses the transaction (no destination, or no thread to
// send it). A transaction that nobody else holds is therefore deleted by a
// refusal: a caller never deletes what it handed to enQueue, and one that
// still needs the transaction afterwards holds a reference of its own
// across the call. A refusal answers 0 and a thread that cannot start is
// logged.
//
// purge and cancel take every waiting transaction, also the one waiting
// out its retry delay; the one in the middle of an attempt leaves when the
// attempt ends, without a retry. remove does the same for one transaction.
//
// Pipelined transactions (OutboundTransAction::pipelined) at the head of a
// stream queue go as a window: up to kWindow requests are written before
// the first answer is read, and the answers are read in order. Each leaves
// the queue once its own answer came, so the order and the rule that
// nothing leaves unanswered hold as for one at a time. When an answer does
// not come, the connection is dropped, that transaction is handled as a
// failed head, and those behind it stay queued in order and are sent again
// (their peer must take a request twice).
//
// When the process ends (endAll) every queue makes its last attempts: a
// retry delay ends at once, an attempt (also the one under way) that goes
// on for longer than the bound is cut, and a failed attempt is the last of
// its queue: the transaction leaves (as purged when its reInit asked for a
// retry), those waiting behind it leave as purged and enQueue refuses from
// then on. Connections made from then on connect, and wait for each read
// and write, for the bound at most. A silent, trickling or absent peer so
// holds the end of the process for about one bound.
//
// In a single-threaded process a queue sends on the caller's thread; a
// retry is not waited for there: it runs on the dispatcher once its delay
// has passed (a timer), and enQueue returns after the first attempt.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "lib/UiList.h"
#include "runtime/base/String.h"
#include "runtime/net/ConnectionStream.h"
#include "runtime/net/LocalPeer.h"
#include "runtime/net/TransAction.h"
#include "runtime/process/Timer.h"
#include "runtime/sync/Semaphore.h"

class MachineQueue {
public:
    enum QueueKind { ByPath = 1, ByPort = 2 };
    // Requests of pipelined transactions out before the first answer.
    static constexpr int kWindow = 64;
    // How long a last attempt may take once the process ends (ms).
    static constexpr long kLastAttemptMs = 5000;

    // Addressed by a Unix path.
    MachineQueue(const char *path, SocketType type);
    // Addressed by port (service: the name looked up when port is 0).
    MachineQueue(const char *service, int port, SocketType type);
    virtual ~MachineQueue();
    MachineQueue(const MachineQueue &) = delete;
    MachineQueue &operator=(const MachineQueue &) = delete;

    void initQueue();
    void setQueueParameters(const char *service, int port, SocketType type);
    // The host a port-addressed queue sends to.
    void setHost(const string &host);
    const string &host() const { return host_; }
    // Points the queue at another host: the connection in use is dropped
    // and the queued transactions go to the new host.
    void reset(const string &host);
    // The kind written as the target of the route-flag words.
    void setTargetKind(int kind) { targetKind_ = kind; }
    int targetKind() const { return targetKind_; }
    // Who may listen at the other end of a queue by path (Privileged unless
    // set: a queue that talks to a user's process says Any).
    void setPeerRule(LocalPeerRule rule);
    // The retry delay: first after one failure, doubling up to max (ms).
    void setRetryDelay(int firstMs, int maxMs);

    // Takes a reference on t for the queue; nonzero when queued. 0 when
    // refused: the reference is dropped again (see the ownership rule).
    int enQueue(OutboundTransAction *t);
    // For a caller that finds no queue for t: t goes as a refused one does.
    // Answers 0.
    static int refuse(OutboundTransAction *t);
    // Holds every queued and new transaction until unBlockQueue.
    void drain();
    void unBlockQueue();
    bool blocked();
    // Drops every waiting transaction, each told purge (or cancel) first,
    // then dequeued; the one being sent leaves when its attempt ends.
    // Answers the number dropped.
    int purge();
    int cancel();
    // Drops t as purge does; 1 when the queue held it.
    int remove(OutboundTransAction *t);
    // Waiting transactions (the one being sent included).
    int count();
    // Waits until the sending thread has stopped (nothing left to send, or
    // the queue is blocked); false after timeoutMs.
    bool waitIdle(long timeoutMs);
    // The process ends: every queue, and every one made from now on, makes
    // last attempts of at most boundMs each (see above).
    static void endAll(long boundMs = kLastAttemptMs);

    int get_ref(const char *label);
    int rel_ref(const char *label);
    int refCount();
    // A reference unless the queue is already going (count 0); untraced.
    bool tryGetRef();

    // "path " and the path, or "port " and the port.
    string identity();
    QueueKind queueKind() const { return kind_; }
    SocketType socketType() const { return socketType_; }

protected:
    // A new connection to the destination, or null (errno-style code in
    // *error).
    virtual std::unique_ptr<ConnectionStream> connect(int *error);
    // Whether each transaction needs a connection of its own (datagrams).
    virtual bool connectionPerTransaction() const { return false; }
    // Whether the queue can reach anything at all.
    virtual bool hasDestination();

private:
    // How an attempt at the head transaction ended.
    enum class Outcome { Done, Retry, Purged, Cancelled };
    enum class Leave { No, Purge, Cancel };

    // Runs the retry of a single-threaded queue when its delay has passed.
    class RetryEvent : public SynchronizationEvent {
      public:
        explicit RetryEvent(MachineQueue *queue) : queue_(queue) {}
        void post_ready() override;

      private:
        MachineQueue *queue_;
    };
    // Cuts a last attempt that has gone on for too long.
    class CutEvent : public SynchronizationEvent {
      public:
        explicit CutEvent(MachineQueue *queue) : queue_(queue) {}
        void post_ready() override;

      private:
        MachineQueue *queue_;
    };

    static void threadBody(void *self);
    void run();
    // One attempt at the head transaction t (lock held on entry and on
    // return); for Retry, the delay before the next attempt in delayMs.
    Outcome attempt(OutboundTransAction *t, std::unique_lock<std::mutex> &guard, long &delayMs);
    // The same for the window of pipelined transactions from the head
    // (t on entry): those answered leave; t on return is the transaction
    // the outcome is for (the first unanswered one), or null when every
    // one was answered or the unanswered one left meanwhile.
    Outcome attemptWindow(OutboundTransAction *&t, std::unique_lock<std::mutex> &guard,
                          long &delayMs);
    // The end of a failed or successful attempt at sending_ (lock held).
    Outcome finishAttempt(OutboundTransAction *t, bool sent, std::unique_lock<std::mutex> &guard,
                          long &delayMs);
    // A pipelined transaction at the head goes in a window.
    bool windowed(OutboundTransAction *t) const;
    // The connection for an attempt (made when missing or stale).
    void ensureConnection(uint64_t generation, int &error);
    long retryDelayLocked(int attempts) const;
    // Ends a retry delay early (a purge, reset or removal changed things).
    void endRetryDelayLocked();
    void armRetry(long delayMs);
    void endConnection();
    // The attempt (or the end of transmission) now under way goes on
    // connection_ (lock held); its end.
    void attemptUsesConnectionLocked();
    void attemptEnded();
    // Enters the last attempts (lock held): the retry delay ends, and the
    // attempt under way is cut after boundMs.
    void endLocked(long boundMs);
    void cutAttempt();
    void enroll();
    string identityLocked() const;
    int drop(bool asCancel);
    void leave(OutboundTransAction *t, Outcome how, const char *label);

    QueueKind kind_;
    string path_;
    string service_;
    int port_ = 0;
    string host_;
    SocketType socketType_;
    int targetKind_ = 0;
    LocalPeerRule peerRule_ = LocalPeerRule::Privileged;
    int retryFirstMs_ = 1000;
    int retryMaxMs_ = 60000;

    EOTCmd eot_;
    std::mutex lock_;
    std::condition_variable changed_;
    UiList<OutboundTransAction> queued_;
    // The transaction in the middle of an attempt (its reInit included),
    // and whether a purge or cancel asked it to leave meanwhile.
    OutboundTransAction *sending_ = nullptr;
    Leave sendingLeaves_ = Leave::No;
    int headAttempts_ = 0;
    // Single-threaded: the retry timer is armed (the run keeps the queue's
    // thread reference and running_ meanwhile).
    bool waitingRetry_ = false;
    bool blocked_ = false;
    bool running_ = false;
    uint64_t generation_ = 0;  // bumped by reset, purge and cancel
    // Used by the sending thread only.
    std::unique_ptr<ConnectionStream> connection_;
    uint64_t connectionGeneration_ = 0;

    std::mutex refLock_;
    int refCount_ = 0;

    RetryEvent retryEvent_{this};
    Timer retryTimer_;

    // Last attempts (see endAll): the bound, the descriptor of the attempt
    // under way (-1: none), which attempt it is and which one the cut timer
    // is armed for; abandoned_ once a last attempt failed.
    bool ending_ = false;
    bool abandoned_ = false;
    long lastAttemptMs_ = kLastAttemptMs;
    int attemptFd_ = -1;
    uint64_t attemptNumber_ = 0;
    uint64_t cutFor_ = 0;
    CutEvent cutEvent_{this};
    // Last, so that it goes first: a running cut finishes before the rest
    // of the queue goes.
    Timer cutTimer_;
};

class MachineStreamQueue : public MachineQueue {
public:
    MachineStreamQueue(const char *path, SocketType type = ZQ_SOCKET_STREAM)
        : MachineQueue(path, type) {}
    MachineStreamQueue(const char *service, int port, SocketType type = ZQ_SOCKET_STREAM)
        : MachineQueue(service, port, type) {}
};

// Datagrams: each transaction is one datagram; no connection is kept.
class MachineDgramQueue : public MachineQueue {
public:
    explicit MachineDgramQueue(const char *path) : MachineQueue(path, ZQ_SOCKET_DGRAM) {}
    MachineDgramQueue(const char *service, int port) : MachineQueue(service, port, ZQ_SOCKET_DGRAM) {}

protected:
    bool connectionPerTransaction() const override { return true; }
};

// The local route: transactions addressed to this process itself. Each
// runs on the queue's thread without a peer or a stream.
class LocalQueue : public MachineQueue {
public:
    LocalQueue() : MachineQueue("local", 0, ZQ_SOCKET_NONE) {}

protected:
    std::unique_ptr<ConnectionStream> connect(int *error) override;
    bool connectionPerTransaction() const override { return true; }
    bool hasDestination() override { return true; }
};
