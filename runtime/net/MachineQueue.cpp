#include "runtime/net/MachineQueue.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "runtime/base/Log.h"
#include "runtime/model/Machine.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/net/Connection.h"
#include "runtime/net/Socket.h"
#include "runtime/process/NetProcess.h"
#include "runtime/sync/Thread.h"

namespace {
const char *const kCtorLabel = "MachineQueue::MachineQueue(const char*, int, SocketType)";

// A transport that takes every write and has nothing to read: the stream
// of a transaction that stays inside this process.
class NullTransport : public Transport {
public:
    long read(void *, long) override { return 0; }
    long write(const void *, long n) override { return n; }
    int fd() const override { return -1; }
    void shutdown() override {}
    string peerHost() const override { return string(); }
};

// The peer machine of the queue's destination, with a reference, or null.
Machine *destinationMachine(const string &host) {
    if (host.empty()) return nullptr;
    return Machine::find_machine(host, 1);
}
}  // namespace

MachineQueue::MachineQueue(const char *path, SocketType type)
    : kind_(ByPath), path_(path), socketType_(type), eot_(type) {
    eot_.get_ref(kCtorLabel);
    traceTransactionRef(kCtorLabel, &eot_, eot_.display_ref(), true);
    initQueue();
}

MachineQueue::MachineQueue(const char *service, int port, SocketType type)
    : kind_(ByPort), service_(service), port_(port), socketType_(type), eot_(type) {
    eot_.get_ref(kCtorLabel);
    traceTransactionRef(kCtorLabel, &eot_, eot_.display_ref(), true);
    initQueue();
}

MachineQueue::~MachineQueue() {
    // Every waiting transaction is told it left the queue (the queue's own
    // end-of-transmission transaction is not in the list).
    while (OutboundTransAction *t = queued_.delete_first()) {
        t->dequeued();
        t->rel_ref("virtual MachineQueue::~MachineQueue()");
    }
}

void MachineQueue::initQueue() {
    std::lock_guard<std::mutex> guard(refLock_);
    refCount_ = 1;
    dprintfx(D::LOCKS, "%s: Machine Queue %s reference count incremented to %d\n", kCtorLabel,
             identity().c_str(), refCount_);
}

void MachineQueue::setQueueParameters(const char *service, int port, SocketType type) {
    std::lock_guard<std::mutex> guard(lock_);
    service_ = service;
    port_ = port;
    socketType_ = type;
    kind_ = ByPort;
}

void MachineQueue::setHost(const string &host) {
    std::lock_guard<std::mutex> guard(lock_);
    host_ = host;
}

void MachineQueue::reset(const string &host) {
    std::lock_guard<std::mutex> guard(lock_);
    host_ = host;
    // The sending thread drops its connection before the next transaction.
    ++generation_;
    changed_.notify_all();
}

void MachineQueue::setPeerRule(LocalPeerRule rule) {
    std::lock_guard<std::mutex> guard(lock_);
    peerRule_ = rule;
}

void MachineQueue::setRetryDelay(int firstMs, int maxMs) {
    std::lock_guard<std::mutex> guard(lock_);
    retryFirstMs_ = firstMs > 0 ? firstMs : 1;
    retryMaxMs_ = maxMs >= retryFirstMs_ ? maxMs : retryFirstMs_;
}

bool MachineQueue::hasDestination() {
    if (kind_ == ByPath) return !path_.empty();
    return !host_.empty() && (port_ > 0 || !service_.empty());
}

int MachineQueue::enQueue(OutboundTransAction *t) {
    if (!t) return 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!hasDestination()) return 0;
    }
    if (!t->enqueued(this)) return 0;
    t->get_ref("int MachineQueue::enQueue(OutboundTransAction*)");
    if (t->routeTarget() < 0) t->setRouteTarget(targetKind_);
    bool startThread = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        queued_.insert_last(t);
        if (!running_) {
            running_ = true;
            startThread = true;
        }
        changed_.notify_all();
    }
    if (!startThread) return 1;
    get_ref("int MachineQueue::enQueue(OutboundTransAction*)");
    if (NetProcess::singleThreaded()) {
        run();
        return 1;
    }
    int rc = Thread::start(threadBody, this, "MachineQueue");
    if (rc < 0) {
        // Nothing sends: the transaction goes back to its owner's hands.
        dprintfx(D::ALWAYS, "%s: Unable to start the thread of machine queue %s: %s.\n",
                 programName(), identity().c_str(), Thread::errorText(rc).c_str());
        {
            std::lock_guard<std::mutex> guard(lock_);
            running_ = false;
            queued_.delete_elem(t);
        }
        t->dequeued();
        t->rel_ref("int MachineQueue::enQueue(OutboundTransAction*)");
        rel_ref("int MachineQueue::enQueue(OutboundTransAction*)");
        return 0;
    }
    return 1;
}

void MachineQueue::drain() {
    std::lock_guard<std::mutex> guard(lock_);
    blocked_ = true;
}

void MachineQueue::unBlockQueue() {
    bool startThread = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        blocked_ = false;
        if (!running_ && queued_.count() > 0) {
            running_ = true;
            startThread = true;
        }
        changed_.notify_all();
    }
    if (!startThread) return;
    get_ref("void MachineQueue::unBlockQueue()");
    if (NetProcess::singleThreaded()) {
        run();
        return;
    }
    if (Thread::start(threadBody, this, "MachineQueue") < 0) {
        std::lock_guard<std::mutex> guard(lock_);
        running_ = false;
        rel_ref("void MachineQueue::unBlockQueue()");
    }
}

bool MachineQueue::blocked() {
    std::lock_guard<std::mutex> guard(lock_);
    return blocked_;
}

int MachineQueue::drop(bool asCancel) {
    UiList<OutboundTransAction> dropped;
    {
        std::lock_guard<std::mutex> guard(lock_);
        ++generation_;
        // The transaction being sent finishes its attempt; the rest go.
        UiLink<OutboundTransAction> *cursor = nullptr;
        while (OutboundTransAction *t = queued_.next(cursor)) {
            if (t == sending_) continue;
            dropped.insert_last(t);
        }
        UiLink<OutboundTransAction> *c2 = nullptr;
        while (OutboundTransAction *t = dropped.next(c2)) queued_.delete_elem(t);
        changed_.notify_all();
    }
    int n = 0;
    while (OutboundTransAction *t = dropped.delete_first()) {
        if (asCancel)
            t->cancel();
        else
            t->purge();
        t->dequeued();
        t->rel_ref("int MachineQueue::purge()");
        ++n;
    }
    return n;
}

int MachineQueue::purge() { return drop(false); }
int MachineQueue::cancel() { return drop(true); }

int MachineQueue::count() {
    std::lock_guard<std::mutex> guard(lock_);
    return queued_.count();
}

bool MachineQueue::waitIdle(long timeoutMs) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                             [this] { return !running_; });
}

int MachineQueue::get_ref(const char *label) {
    std::lock_guard<std::mutex> guard(refLock_);
    ++refCount_;
    dprintfx(D::LOCKS, "%s: Machine Queue %s reference count incremented to %d\n",
             label ? label : "NULL", identity().c_str(), refCount_);
    return refCount_;
}

int MachineQueue::rel_ref(const char *label) {
    int count;
    {
        std::lock_guard<std::mutex> guard(refLock_);
        count = --refCount_;
        dprintfx(D::LOCKS, "%s: Machine Queue %s reference count decremented to %d\n",
                 label ? label : "NULL", identity().c_str(), count);
    }
    if (count == 0) delete this;
    return count;
}

int MachineQueue::refCount() {
    std::lock_guard<std::mutex> guard(refLock_);
    return refCount_;
}

string MachineQueue::identity() {
    std::lock_guard<std::mutex> guard(lock_);
    if (kind_ == ByPath) return string("path ") + path_;
    return string("port ") + string(port_);
}

std::unique_ptr<ConnectionStream> MachineQueue::connect(int *error) {
    QueueKind queueKind;
    string path, service, host;
    int port;
    SocketType type;
    LocalPeerRule rule;
    {
        std::lock_guard<std::mutex> guard(lock_);
        queueKind = kind_, path = path_, service = service_, host = host_, port = port_;
        type = socketType_;
        rule = peerRule_;
    }
    int kind = type == ZQ_SOCKET_DGRAM ? SOCK_DGRAM : SOCK_STREAM;
    if (queueKind == ByPath) return Connection::openUnix(path.c_str(), kind, error, rule);
    if (port <= 0) port = Socket::servicePort(service.c_str(), kind == SOCK_DGRAM ? "udp" : "tcp");
    if (port <= 0) {
        if (error) *error = EDESTADDRREQ;
        return nullptr;
    }
    return Connection::open(host.c_str(), port, kind, error);
}

std::unique_ptr<ConnectionStream> LocalQueue::connect(int *) {
    return std::make_unique<ConnectionStream>(std::make_unique<NullTransport>());
}

void MachineQueue::threadBody(void *self) { static_cast<MachineQueue *>(self)->run(); }

void MachineQueue::run() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        while (!blocked_ && queued_.count() > 0) {
            OutboundTransAction *t = queued_.firstLink()->elem;
            sending_ = t;
            bool done = sendHead(t, guard);
            sending_ = nullptr;
            if (!done) continue;
            headAttempts_ = 0;
            remove(t);
            guard.unlock();
            t->dequeued();
            t->rel_ref("void MachineQueue::run()");
            guard.lock();
        }
        guard.unlock();
        endConnection();
        guard.lock();
        // Work that came while the connection was ending is sent now.
        if (!blocked_ && queued_.count() > 0) continue;
        running_ = false;
        changed_.notify_all();
        break;
    }
    guard.unlock();
    rel_ref("void MachineQueue::run()");
}

bool MachineQueue::sendHead(OutboundTransAction *t, std::unique_lock<std::mutex> &guard) {
    uint64_t generation = generation_;
    string host = host_;
    guard.unlock();
    t->start();
    int error = 0;
    // A connection made before a reset may lead to the old host.
    if (connection_ && (!connection_->usable() || connectionGeneration_ != generation))
        connection_.reset();
    if (!connection_) {
        connection_ = connect(&error);
        connectionGeneration_ = generation;
    }
    bool sent = false;
    if (connection_) {
        Machine *peer = destinationMachine(host);
        {
            PeerScope scope(peer);
            sent = t->executeCommand(connection_.get()) != 0;
        }
        if (peer) peer->rel_ref("bool MachineQueue::sendHead(OutboundTransAction*)");
        Thread::loseControl();
        if (connectionPerTransaction() || !sent || !connection_->usable()) connection_.reset();
    } else {
        dprintfx(D::ALWAYS, "%s: Cannot connect to %s %s for transaction %d: %s.\n", programName(),
                 host.empty() ? "local" : host.c_str(), identity().c_str(), t->number(),
                 strerror(error ? error : EIO));
    }
    if (sent) {
        guard.lock();
        return true;
    }
    int attempts;
    {
        std::lock_guard<std::mutex> g(lock_);
        attempts = ++headAttempts_;
    }
    int answer = t->reInit(attempts);
    guard.lock();
    if (answer != OutboundTransAction::kRetry) return true;
    t->requeue();
    // A retry after a delay that doubles with each failure; purge, cancel,
    // reset or a new host end the wait early.
    long delay = retryFirstMs_;
    for (int i = 1; i < attempts && delay < retryMaxMs_; ++i) delay *= 2;
    if (delay > retryMaxMs_) delay = retryMaxMs_;
    changed_.wait_for(guard, std::chrono::milliseconds(delay),
                      [&] { return generation_ != generation; });
    return false;
}

void MachineQueue::endConnection() {
    if (!connection_) return;
    if (connection_->usable() && !connectionPerTransaction()) {
        eot_.executeCommand(connection_.get());
        Thread::loseControl();
    }
    connection_.reset();
}

void MachineQueue::remove(OutboundTransAction *t) { queued_.delete_elem(t); }
