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
// In a single-threaded process a queue sends on the caller's thread:
// enQueue returns once the transaction has been sent or given up.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "lib/UiList.h"
#include "runtime/base/String.h"
#include "runtime/net/ConnectionStream.h"
#include "runtime/net/LocalPeer.h"
#include "runtime/net/TransAction.h"

class MachineQueue {
public:
    enum QueueKind { ByPath = 1, ByPort = 2 };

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

    // Takes over t (one reference for the queue); nonzero when queued, 0
    // when refused (no destination), and the caller keeps t.
    int enQueue(OutboundTransAction *t);
    // Holds every queued and new transaction until unBlockQueue.
    void drain();
    void unBlockQueue();
    bool blocked();
    // Drops every waiting transaction, each told purge (or cancel) first,
    // then dequeued. Answers the number dropped.
    int purge();
    int cancel();
    // Waiting transactions (the one being sent included).
    int count();
    // Waits until the sending thread has stopped (nothing left to send, or
    // the queue is blocked); false after timeoutMs.
    bool waitIdle(long timeoutMs);

    int get_ref(const char *label);
    int rel_ref(const char *label);
    int refCount();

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
    static void threadBody(void *self);
    void run();
    // Sends the head transaction once; true when it is done with (sent,
    // given up or gone elsewhere).
    bool sendHead(OutboundTransAction *t, std::unique_lock<std::mutex> &guard);
    void endConnection();
    void remove(OutboundTransAction *t);
    int drop(bool asCancel);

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
    OutboundTransAction *sending_ = nullptr;
    int headAttempts_ = 0;
    bool blocked_ = false;
    bool running_ = false;
    uint64_t generation_ = 0;  // bumped by reset, purge and cancel
    // Used by the sending thread only.
    std::unique_ptr<ConnectionStream> connection_;
    uint64_t connectionGeneration_ = 0;

    std::mutex refLock_;
    int refCount_ = 0;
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
