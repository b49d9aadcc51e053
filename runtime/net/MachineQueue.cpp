/*
 * Sends queued transactions to one destination, in order, over a connection that is kept between
 * transactions where possible. enQueue() adds to the list and starts run() when none is active;
 * run() takes the head, attempts it alone or in a window, and lets it leave, retries it or drops
 * it. The list and the state of the attempt are guarded by lock_, which is released around network
 * work and calls into transactions. The flag running_ and one queue reference belong to the active
 * run, or to the retry timer in a single-threaded process. endAll() puts a time limit on what
 * every registered queue still does.
 */
#include "runtime/net/MachineQueue.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <vector>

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

// Every queue of the process, for endAll; taken before a queue's own lock.
struct Registry {
    std::mutex lock;
    std::set<MachineQueue *> queues;
    bool ending = false;
    long boundMs = MachineQueue::kLastAttemptMs;
};
Registry &registry() {
    // Allocated once and never deleted, so queues destroyed late in the process's exit still find
    // a valid registry.
    static Registry *r = new Registry;
    return *r;
}
}  // namespace

void MachineQueue::enroll() {
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.queues.insert(this);
    // A queue created after endAll() has begun gets the same limit at once; otherwise it would go
    // on retrying while the process ends.
    if (!r.ending) return;
    std::lock_guard<std::mutex> own(lock_);
    endLocked(r.boundMs);
}

void MachineQueue::endAll(long boundMs) {
    // A connection is set up (connected, its handshake made) before an
    // attempt can be cut: those made from now on wait no longer either.
    Connection::Limits limits = Connection::limits();
    const int bound = static_cast<int>(boundMs);
    // A limit of zero or less, or one above the bound, becomes the bound; shorter ones stay. With
    // a bound of 5000, 0 and 30000 both become 5000 and 2000 is kept.
    for (int *ms : {&limits.connectTimeoutMs, &limits.receiveTimeoutMs, &limits.sendTimeoutMs})
        if (*ms <= 0 || *ms > bound) *ms = bound;
    Connection::setLimits(limits);
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.ending = true;
    r.boundMs = boundMs;
    for (MachineQueue *q : r.queues) {
        std::lock_guard<std::mutex> own(q->lock_);
        q->endLocked(boundMs);
    }
}

void MachineQueue::endLocked(long boundMs) {
    // Only the first call counts: a later one neither changes the bound nor arms the timer again.
    if (ending_) return;
    ending_ = true;
    lastAttemptMs_ = boundMs;
    // Must follow the setting of ending_, since a thread waiting out its delay checks that flag
    // when it wakes. With no attempt under way, the timer is armed later, by
    // attemptUsesConnectionLocked().
    endRetryDelayLocked();
    if (attemptFd_ < 0) return;
    cutFor_ = attemptNumber_;
    cutTimer_.enable(boundMs, &cutEvent_);
}

void MachineQueue::attemptUsesConnectionLocked() {
    attemptFd_ = connection_ ? connection_->get_fd() : -1;
    // The number tells attempts apart: a cut timer armed for an earlier attempt finds that cutFor_
    // no longer matches and leaves the current one alone. It grows even when there is no
    // connection.
    ++attemptNumber_;
    if (!ending_ || attemptFd_ < 0) return;
    cutFor_ = attemptNumber_;
    cutTimer_.enable(lastAttemptMs_, &cutEvent_);
}

void MachineQueue::attemptEnded() {
    std::lock_guard<std::mutex> guard(lock_);
    // Has to run before the connection is closed. The system may reuse a closed descriptor's
    // number, and a late cut would then hit some other socket.
    attemptFd_ = -1;
}

void MachineQueue::CutEvent::post_ready() { queue_->cutAttempt(); }

void MachineQueue::cutAttempt() {
    std::lock_guard<std::mutex> guard(lock_);
    // The descriptor stays open while attemptFd_ names it: the sending
    // thread clears it under this lock before it closes the connection.
    if (attemptFd_ < 0 || cutFor_ != attemptNumber_) return;
    dprintfx(D::ALWAYS, "%s: The last attempt of machine queue %s took over %ld ms: cut.\n",
             programName(), identityLocked().c_str(), lastAttemptMs_);
    ::shutdown(attemptFd_, SHUT_RDWR);
}

MachineQueue::MachineQueue(const char *path, SocketType type)
    : kind_(ByPath), path_(path), socketType_(type), eot_(type) {
    eot_.get_ref(kCtorLabel);
    traceTransactionRef(kCtorLabel, &eot_, eot_.display_ref(), true);
    initQueue();
    enroll();
}

MachineQueue::MachineQueue(const char *service, int port, SocketType type)
    : kind_(ByPort), service_(service), port_(port), socketType_(type), eot_(type) {
    eot_.get_ref(kCtorLabel);
    traceTransactionRef(kCtorLabel, &eot_, eot_.display_ref(), true);
    initQueue();
    enroll();
}

MachineQueue::~MachineQueue() {
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        // Taking the registry's lock waits for an endAll() in progress, so that one never works on
        // a queue that is being destroyed.
        r.queues.erase(this);
    }
    // Every waiting transaction is told it left the queue (the queue's own
    // end-of-transmission transaction is not in the list).
    while (OutboundTransAction *t = queued_.delete_first()) {
        t->detachQueue(this);
        t->dequeued();
        t->rel_ref("virtual MachineQueue::~MachineQueue()");
    }
}

void MachineQueue::initQueue() {
    std::lock_guard<std::mutex> guard(refLock_);
    // The count starts at one, the creator's own reference; run() holds another while it is
    // active, so the queue outlives its creator's rel_ref() until the run ends.
    refCount_ = 1;
    dprintfx(D::LOCKS, "%s: Machine Queue %s reference count incremented to %d\n", kCtorLabel,
             identity().c_str(), refCount_);
}

void MachineQueue::setQueueParameters(const char *service, int port, SocketType type) {
    // generation_ stays as it is, so a connection already open goes on being used. Only a later
    // connect() sees the new port.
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
    endRetryDelayLocked();
}

void MachineQueue::setPeerRule(LocalPeerRule rule) {
    std::lock_guard<std::mutex> guard(lock_);
    peerRule_ = rule;
}

void MachineQueue::setRetryDelay(int firstMs, int maxMs) {
    std::lock_guard<std::mutex> guard(lock_);
    // Keeps 1 <= first <= max, which the doubling in retryDelayLocked() relies on: (0, 0) gives 1
    // and 1, (1000, 500) gives 1000 and 1000.
    retryFirstMs_ = firstMs > 0 ? firstMs : 1;
    retryMaxMs_ = maxMs >= retryFirstMs_ ? maxMs : retryFirstMs_;
}

bool MachineQueue::hasDestination() {
    // A path queue needs only its path; a port queue needs a host and either a port or a service
    // name. No lock is taken here: enQueue() calls it with lock_ held.
    if (kind_ == ByPath) return !path_.empty();
    return !host_.empty() && (port_ > 0 || !service_.empty());
}

int MachineQueue::enQueue(OutboundTransAction *t) {
    static const char *const label = "int MachineQueue::enQueue(OutboundTransAction*)";
    if (!t) return 0;
    // The queue's reference comes first: a refusal gives back only that.
    t->get_ref(label);
    bool reachable;
    {
        std::lock_guard<std::mutex> guard(lock_);
        reachable = hasDestination() && !abandoned_;
    }
    // Refused when there is no destination, when the last attempt of an ending process has failed,
    // or when the transaction itself declines. A blocked queue still accepts: the transaction
    // waits for unBlockQueue().
    if (!reachable || !t->enqueued(this)) {
        t->rel_ref(label);
        return 0;
    }
    t->attachQueue(this);
    if (t->routeTarget() < 0) t->setRouteTarget(targetKind_);
    bool startThread = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        queued_.insert_last(t);
        // Tested and set under the same lock as the insertion, so of several threads that add at
        // once just one starts a run.
        if (!running_) {
            running_ = true;
            startThread = true;
        }
        changed_.notify_all();
    }
    if (!startThread) return 1;
    // This reference belongs to the run, which gives it back at its end; if no thread can be
    // started it is given back below.
    get_ref(label);
    if (NetProcess::singleThreaded()) {
        // Without threads the transaction is attempted right here, so it may already have been
        // sent and released when enQueue() returns.
        run();
        return 1;
    }
    int rc = Thread::start(threadBody, this, "MachineQueue");
    if (rc >= 0) return 1;
    dprintfx(D::ALWAYS, "%s: Unable to start the thread of machine queue %s: %s.\n", programName(),
             identity().c_str(), Thread::errorText(rc).c_str());
    bool ours;
    {
        std::lock_guard<std::mutex> guard(lock_);
        running_ = false;
        // A purge or removal may have taken the transaction since it was inserted, and has then
        // released it. Only the side that takes it off the list may give back the queue's
        // reference.
        ours = queued_.delete_elem(t) != nullptr;
        changed_.notify_all();
    }
    // Nothing sends it: the transaction goes as a refused one does.
    if (ours) {
        t->detachQueue(this);
        t->dequeued();
        t->rel_ref(label);
    }
    rel_ref(label);
    return 0;
}

int MachineQueue::refuse(OutboundTransAction *t) {
    static const char *const label = "static int MachineQueue::refuse(OutboundTransAction*)";
    if (!t) return 0;
    // A transaction that nobody else holds drops back to no references here, as it does when
    // enQueue() turns one down.
    t->get_ref(label);
    t->rel_ref(label);
    return 0;
}

void MachineQueue::drain() {
    std::lock_guard<std::mutex> guard(lock_);
    // An attempt in progress is not disturbed. run() sees the flag on its next turn, closes the
    // connection and ends, leaving the remaining transactions in the list.
    blocked_ = true;
}

void MachineQueue::unBlockQueue() {
    bool startThread = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        blocked_ = false;
        // The run ended while the queue was blocked, so the waiting work needs a new one. If the
        // old run is still active, it sees the cleared flag itself.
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
    int n = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Ends a retry wait and also makes the next attempt open a new connection.
        ++generation_;
        // The transaction in the middle of an attempt leaves when the attempt
        // ends; every other one (the one waiting out its retry delay too)
        // goes now.
        while (OutboundTransAction *t = queued_.delete_first()) {
            if (t == sending_) {
                sendingLeaves_ = asCancel ? Leave::Cancel : Leave::Purge;
                ++n;
                continue;
            }
            dropped.insert_last(t);
        }
        // The transaction being sent goes back to the head, where run() expects it. With three
        // queued and the first being sent, two leave now, one stays until its attempt ends, and
        // the result is 3.
        if (sending_) queued_.insert_first(sending_);
        headAttempts_ = 0;
        endRetryDelayLocked();
    }
    // Done without lock_, since leave() calls into the transactions.
    while (OutboundTransAction *t = dropped.delete_first()) {
        leave(t, asCancel ? Outcome::Cancelled : Outcome::Purged, "int MachineQueue::purge()");
        ++n;
    }
    return n;
}

int MachineQueue::purge() { return drop(false); }
int MachineQueue::cancel() { return drop(true); }

int MachineQueue::remove(OutboundTransAction *t) {
    if (!t) return 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (t == sending_) {
            // The attempt is not interrupted: finishAttempt() acts on this mark if it fails, and
            // if it succeeds the transaction leaves as done. The result is 1 in both cases.
            sendingLeaves_ = Leave::Purge;
            return 1;
        }
        UiLink<OutboundTransAction> *head = queued_.firstLink();
        const bool wasHead = head && head->elem == t;
        UiList<OutboundTransAction>::cursor_t at = nullptr;
        if (!queued_.delete_elem(t, at)) return 0;
        if (wasHead) {
            // The failure count belongs to whatever is at the head, so the next transaction must
            // start from zero and not inherit a long delay.
            headAttempts_ = 0;
            endRetryDelayLocked();
        }
    }
    leave(t, Outcome::Purged, "int MachineQueue::remove(OutboundTransAction*)");
    return 1;
}

void MachineQueue::leave(OutboundTransAction *t, Outcome how, const char *label) {
    if (how == Outcome::Purged) t->purge();
    if (how == Outcome::Cancelled) t->cancel();
    t->detachQueue(this);
    t->dequeued();
    // Must come last: this gives back the reference enQueue() took, and t may be gone afterwards.
    t->rel_ref(label);
}

int MachineQueue::count() {
    std::lock_guard<std::mutex> guard(lock_);
    return queued_.count();
}

bool MachineQueue::waitIdle(long timeoutMs) {
    std::unique_lock<std::mutex> guard(lock_);
    // Idle means that no run is active, not that the list is empty: a blocked queue is idle with
    // transactions still in it. A run waiting out a retry delay is not idle. Returns false when
    // the time is over first.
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
    // Deleted only after refLock_ is released, because a mutex must not be destroyed while it is
    // held. The result comes from the local copy, as the members may be gone by then.
    if (count == 0) delete this;
    return count;
}

int MachineQueue::refCount() {
    std::lock_guard<std::mutex> guard(refLock_);
    return refCount_;
}

bool MachineQueue::tryGetRef() {
    std::lock_guard<std::mutex> guard(refLock_);
    // A count of zero means the queue is about to be deleted and can no longer be kept alive by a
    // new reference.
    if (refCount_ <= 0) return false;
    ++refCount_;
    return true;
}

string MachineQueue::identity() {
    std::lock_guard<std::mutex> guard(lock_);
    return identityLocked();
}

string MachineQueue::identityLocked() const {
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
        // Copied together under the lock, so that the slow connecting below works without it and
        // never sees half of a change made by a setter.
        queueKind = kind_, path = path_, service = service_, host = host_, port = port_;
        type = socketType_;
        rule = peerRule_;
    }
    int kind = type == ZQ_SOCKET_DGRAM ? SOCK_DGRAM : SOCK_STREAM;
    if (queueKind == ByPath) return Connection::openUnix(path.c_str(), kind, error, rule);
    // A port number takes precedence; the service name is looked up only when there is none, for
    // the protocol that matches the socket type.
    if (port <= 0) port = Socket::servicePort(service.c_str(), kind == SOCK_DGRAM ? "udp" : "tcp");
    if (port <= 0) {
        if (error) *error = EDESTADDRREQ;
        return nullptr;
    }
    return Connection::open(host.c_str(), port, kind, error);
}

std::unique_ptr<ConnectionStream> LocalQueue::connect(int *) {
    // Writes report full success and reads return nothing, so transactions run as usual without a
    // socket.
    return std::make_unique<ConnectionStream>(std::make_unique<NullTransport>());
}

void MachineQueue::threadBody(void *self) { static_cast<MachineQueue *>(self)->run(); }

void MachineQueue::RetryEvent::post_ready() {
    {
        std::lock_guard<std::mutex> guard(queue_->lock_);
        // The flag lets one firing take over the waiting run, together with its reference and
        // running_. A further firing finds it cleared and does nothing, so there are never two
        // runs from one wait.
        if (!queue_->waitingRetry_) return;
        queue_->waitingRetry_ = false;
    }
    queue_->run();
}

void MachineQueue::run() {
    // Whoever calls this has set running_ and taken a queue reference. Both are given up at the
    // end, except when a retry timer takes them over.
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        while (!blocked_ && queued_.count() > 0) {
            if (abandoned_) {
                // A last attempt failed: what waits goes unsent.
                guard.unlock();
                drop(false);
                guard.lock();
                continue;
            }
            OutboundTransAction *t = queued_.firstLink()->elem;
            long delay = 0;
            Outcome outcome =
                windowed(t) ? attemptWindow(t, guard, delay) : attempt(t, guard, delay);
            // attemptWindow() clears t when it has dealt with its transactions itself and no
            // failed head is left to handle.
            if (!t) continue;
            if (outcome == Outcome::Retry) {
                if (NetProcess::singleThreaded()) {
                    // The dispatcher runs the retry; this run ends here and
                    // its reference and running_ pass to the timer.
                    waitingRetry_ = true;
                    guard.unlock();
                    armRetry(delay);
                    return;
                }
                // t is no longer being sent: a purge, a removal or a reset
                // ends the wait.
                uint64_t generation = generation_;
                // The predicate is checked again at each wake-up, so a new transaction added
                // behind t does not shorten the delay. A change of generation, a block, the end of
                // the process or a different head does.
                changed_.wait_for(guard, std::chrono::milliseconds(delay), [&] {
                    UiLink<OutboundTransAction> *head = queued_.firstLink();
                    return generation_ != generation || blocked_ || ending_ || !head ||
                           head->elem != t;
                });
                continue;
            }
            headAttempts_ = 0;
            queued_.delete_elem(t);
            guard.unlock();
            leave(t, outcome, "void MachineQueue::run()");
            guard.lock();
        }
        guard.unlock();
        // Called without lock_, since it may send to the peer and takes the lock itself.
        endConnection();
        guard.lock();
        // Work that came while the connection was ending is sent now.
        if (!blocked_ && queued_.count() > 0) continue;
        // Cleared under the same lock as the check just above. An enQueue() before this point is
        // seen by that check, and one after it starts a new run, so no transaction is left without
        // a run.
        running_ = false;
        changed_.notify_all();
        break;
    }
    // Released first because rel_ref() takes lock_ to print the queue's identity and may delete
    // the queue, its mutexes included.
    guard.unlock();
    rel_ref("void MachineQueue::run()");
}

MachineQueue::Outcome MachineQueue::attempt(OutboundTransAction *t,
                                            std::unique_lock<std::mutex> &guard, long &delayMs) {
    sending_ = t;
    sendingLeaves_ = Leave::No;
    // Taken together with the host. If reset() comes while connecting, the new connection carries
    // the older number and is replaced before the next attempt.
    uint64_t generation = generation_;
    string host = host_;
    guard.unlock();
    t->start();
    int error = 0;
    ensureConnection(generation, error);
    {
        std::lock_guard<std::mutex> own(lock_);
        attemptUsesConnectionLocked();
    }
    bool sent = false;
    if (connection_) {
        Machine *peer = destinationMachine(host);
        {
            // The inner block ends the scope before the reference to the peer is given back.
            PeerScope scope(peer);
            sent = t->executeCommand(connection_.get()) != 0;
        }
        if (peer) peer->rel_ref("MachineQueue::Outcome MachineQueue::attempt(OutboundTransAction*)");
        Thread::loseControl();
        // Comes before the connection may be closed below, so that cutAttempt() cannot act on a
        // closed descriptor.
        attemptEnded();
        if (connectionPerTransaction() || !sent || !connection_->usable()) connection_.reset();
    } else {
        dprintfx(D::ALWAYS, "%s: Cannot connect to %s %s for transaction %d: %s.\n", programName(),
                 host.empty() ? "local" : host.c_str(), identity().c_str(), t->number(),
                 strerror(error ? error : EIO));
    }
    guard.lock();
    return finishAttempt(t, sent, guard, delayMs);
}

void MachineQueue::ensureConnection(uint64_t generation, int &error) {
    // A connection made before a reset may lead to the old host.
    if (connection_ && (!connection_->usable() || connectionGeneration_ != generation))
        connection_.reset();
    if (!connection_) {
        connection_ = connect(&error);
        connectionGeneration_ = generation;
    }
}

bool MachineQueue::windowed(OutboundTransAction *t) const {
    // Several requests may share the stream only if it stays open between transactions. In a
    // single-threaded process each transaction is attempted alone.
    return t->pipelined() && socketType_ == ZQ_SOCKET_STREAM && !connectionPerTransaction() &&
           !NetProcess::singleThreaded();
}

MachineQueue::Outcome MachineQueue::attemptWindow(OutboundTransAction *&t,
                                                  std::unique_lock<std::mutex> &guard,
                                                  long &delayMs) {
    static const char *const label = "MachineQueue::Outcome MachineQueue::attemptWindow()";
    // The queue's thread holds each of the window for the attempt: a purge
    // or removal meanwhile takes the queue's reference, not the object.
    std::vector<OutboundTransAction *> window;
    // Collects the transactions from the head up to the first that is not pipelined, kWindow at
    // most. windowed() has already accepted the head, so window[0] exists.
    for (UiLink<OutboundTransAction> *l = queued_.firstLink();
         l && static_cast<int>(window.size()) < kWindow && l->elem->pipelined(); l = l->next) {
        l->elem->get_ref(label);
        window.push_back(l->elem);
    }
    sending_ = t;
    sendingLeaves_ = Leave::No;
    uint64_t generation = generation_;
    string host = host_;
    guard.unlock();
    for (OutboundTransAction *w : window) w->start();
    int error = 0;
    ensureConnection(generation, error);
    {
        std::lock_guard<std::mutex> own(lock_);
        attemptUsesConnectionLocked();
    }
    size_t sent = 0, answered = 0;
    if (connection_) {
        Machine *peer = destinationMachine(host);
        {
            PeerScope scope(peer);
            while (sent < window.size() && window[sent]->sendRequest(connection_.get()) != 0) ++sent;
            // Answers are read in the order of the requests, and only for those sent. With a
            // window of four whose third request fails, sent is 2; if both answers arrive, the
            // first two are done, the third counts as a failed attempt and the fourth stays queued
            // without one.
            while (answered < sent && window[answered]->receiveAnswer(connection_.get()) != 0)
                ++answered;
        }
        if (peer) peer->rel_ref(label);
        Thread::loseControl();
        attemptEnded();
        // Requests whose answers were not read leave the stream in no
        // known state.
        if (answered < window.size() || !connection_->usable()) connection_.reset();
    } else {
        dprintfx(D::ALWAYS, "%s: Cannot connect to %s %s for transaction %d: %s.\n", programName(),
                 host.empty() ? "local" : host.c_str(), identity().c_str(), t->number(),
                 strerror(error ? error : EIO));
    }
    guard.lock();
    // The answered ones leave in order (one taken off meanwhile already left).
    for (size_t i = 0; i < answered; ++i) {
        OutboundTransAction *w = window[i];
        if (i == 0) {
            // The first transaction is settled, so a purge that comes while the lock is released
            // below must not take it for one being sent. The next head starts with no failures.
            sending_ = nullptr;
            sendingLeaves_ = Leave::No;
            headAttempts_ = 0;
        }
        // One that a purge or removal took off the list has been released by it; letting it leave
        // again would give back the queue's reference twice.
        if (!queued_.delete_elem(w)) continue;
        guard.unlock();
        leave(w, Outcome::Done, label);
        guard.lock();
    }
    Outcome outcome = Outcome::Done;
    t = nullptr;
    if (answered == 0) {
        t = window[0];
        outcome = finishAttempt(t, false, guard, delayMs);
    } else if (answered < window.size()) {
        OutboundTransAction *failed = window[answered];
        UiLink<OutboundTransAction> *head = queued_.firstLink();
        // If the first unanswered transaction was taken off meanwhile, no failure is recorded and
        // run() goes on with whatever is at the head.
        if (head && head->elem == failed) {
            // The first unanswered one is now the head: its failure is
            // handled as a failed attempt at it.
            t = failed;
            sending_ = failed;
            sendingLeaves_ = Leave::No;
            outcome = finishAttempt(t, false, guard, delayMs);
        }
    }
    guard.unlock();
    for (OutboundTransAction *w : window) w->rel_ref(label);
    guard.lock();
    return outcome;
}

MachineQueue::Outcome MachineQueue::finishAttempt(OutboundTransAction *t, bool sent,
                                                  std::unique_lock<std::mutex> &guard,
                                                  long &delayMs) {
    // Starts as a retry so that a transaction asked to leave, for which reInit() is not called,
    // gets past the test for Done and reaches its purge or cancel outcome.
    int answer = OutboundTransAction::kRetry;
    // A transaction asked to leave meanwhile is not tried again, and its
    // give-up action does not run.
    if (!sent && sendingLeaves_ == Leave::No) {
        int attempts = ++headAttempts_;
        guard.unlock();
        answer = t->reInit(attempts);
        if (answer == OutboundTransAction::kRetry) t->requeue();
        guard.lock();
    }
    // Read after the lock is taken again, because a purge or cancel may have come while reInit()
    // ran.
    Leave leaves = sendingLeaves_;
    sending_ = nullptr;
    sendingLeaves_ = Leave::No;
    if (!sent && ending_ && !abandoned_) {
        // From here on enQueue() refuses new work and run() drops what is still queued.
        abandoned_ = true;
        dprintfx(D::ALWAYS,
                 "%s: Machine queue %s failed its last attempt: nothing more goes there.\n",
                 programName(), identityLocked().c_str());
    }
    // A transaction whose reInit() chose not to retry also ends as Done: it leaves the queue with
    // neither purge() nor cancel() called on it.
    if (sent || answer != OutboundTransAction::kRetry) return Outcome::Done;
    if (leaves == Leave::Purge) return Outcome::Purged;
    if (leaves == Leave::Cancel) return Outcome::Cancelled;
    // No retry once the process ends.
    if (ending_) return Outcome::Purged;
    delayMs = retryDelayLocked(headAttempts_);
    return Outcome::Retry;
}

long MachineQueue::retryDelayLocked(int attempts) const {
    // A delay that doubles with each failure, up to the limit.
    long delay = retryFirstMs_;
    // With a first delay of 1000 and a limit of 5000, attempts 1 to 4 wait 1000, 2000, 4000 and
    // 5000, the last cut down from 8000. Stopping at the limit also keeps a large count of
    // attempts from overflowing the value.
    for (int i = 1; i < attempts && delay < retryMaxMs_; ++i) delay *= 2;
    return delay > retryMaxMs_ ? retryMaxMs_ : delay;
}

void MachineQueue::endRetryDelayLocked() {
    // Wakes a waiting thread, which then checks its predicate, so callers change the state first.
    // Without threads the pending timer is set to zero delay instead, and the dispatcher continues
    // the run.
    changed_.notify_all();
    if (NetProcess::singleThreaded() && waitingRetry_) retryTimer_.enable(0, &retryEvent_);
}

void MachineQueue::armRetry(long delayMs) { retryTimer_.enable(delayMs, &retryEvent_); }

void MachineQueue::endConnection() {
    if (!connection_) return;
    // The end-of-transmission transaction is sent only on a connection that still works and is
    // shared by several transactions.
    if (connection_->usable() && !connectionPerTransaction()) {
        {
            std::lock_guard<std::mutex> own(lock_);
            // Registers the descriptor as for an ordinary attempt, so that this last exchange can
            // be cut too when the process ends.
            attemptUsesConnectionLocked();
        }
        eot_.executeCommand(connection_.get());
        Thread::loseControl();
        attemptEnded();
    }
    connection_.reset();
}

