/*
 * Keeps a process-wide table of outbound queues and passes transactions to them. A daemon route is
 * resolved to a port, its queue is found or made under the table lock, and the transaction is
 * queued after that lock is released. A queue handed out carries an extra reference: queueOn drops
 * it after queueing, while callers of queueFor and statusQueueFor must drop it themselves.
 * Cancelling and dropping routes work in two steps, collecting queues under the lock and acting on
 * them outside it.
 */
#include "runtime/process/Routes.h"

#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "runtime/process/NetProcess.h"

namespace Routes {
namespace {
// host, kind, socket type, port, lane (kStatusLane: the status queue)
using Key = std::tuple<string, int, int, int, int>;
constexpr int kOrdinaryLane = 0;
constexpr int kStatusLane = 1;

// Each queue in the table accounts for one reference, given up by deleteQueues or clear once the
// queue has been taken out.
struct Table {
    std::mutex lock;
    std::map<Key, MachineQueue *> queues;
    LocalQueue *local = nullptr;
};
// Allocated on first use and not destroyed at exit, so threads still queueing then do not meet a
// dead table.
Table &table() {
    static Table *t = new Table;
    return *t;
}

const char *const kLabel = "Routes";

MachineQueue *lookup(const string &host, int kind, SocketType type, int port, const char *service,
                     int lane = kOrdinaryLane) {
    Table &t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    Key key{host, kind, type, port, lane};
    auto it = t.queues.find(key);
    if (it == t.queues.end()) {
        MachineQueue *q = type == ZQ_SOCKET_DGRAM
                              ? static_cast<MachineQueue *>(new MachineDgramQueue(service, port))
                              : new MachineStreamQueue(service, port, type);
        q->setHost(host);
        q->setTargetKind(kind);
        it = t.queues.emplace(key, q).first;
    }
    // Taken while the lock is held; otherwise a concurrent deleteQueues could release the last
    // reference before the caller has its own.
    it->second->get_ref(kLabel);
    return it->second;
}

// Consumes the caller's reference to q. If the route was dropped meanwhile, this may be the last
// one, so q must not be used afterwards.
int queueOn(MachineQueue *q, OutboundTransAction *t) {
    int rc = q->enQueue(t);
    q->rel_ref(kLabel);
    return rc;
}

// Answers 0 while there is no NetProcess object, which the callers treat as no route.
int portOf(int kind, SocketType type) {
    NetProcess *p = NetProcess::theNetProcess;
    return p ? p->daemonPort(kind, type) : 0;
}
}  // namespace

MachineQueue *queueFor(const string &host, int routeKind, SocketType type) {
    int port = portOf(routeKind, type);
    if (host.empty() || port <= 0) return nullptr;
    return lookup(host, routeKind, type, port, "");
}

int queueToDaemon(const string &host, int routeKind, OutboundTransAction *t, SocketType type) {
    MachineQueue *q = queueFor(host, routeKind, type);
    return q ? queueOn(q, t) : MachineQueue::refuse(t);
}

// The key differs from that of the ordinary stream queue only in its lane, so both can exist for
// the same host, kind and port.
MachineQueue *statusQueueFor(const string &host, int routeKind) {
    int port = portOf(routeKind, ZQ_SOCKET_STREAM);
    if (host.empty() || port <= 0) return nullptr;
    return lookup(host, routeKind, ZQ_SOCKET_STREAM, port, "", kStatusLane);
}

int queueStatusToDaemon(const string &host, int routeKind, OutboundTransAction *t) {
    MachineQueue *q = statusQueueFor(host, routeKind);
    return q ? queueOn(q, t) : MachineQueue::refuse(t);
}

int queueStreamMaster(const string &host, OutboundTransAction *t) {
    return queueToDaemon(host, ZQ_ROUTE_MASTER, t, ZQ_SOCKET_STREAM);
}

int queueTransaction(const string &host, const char *service, int port, OutboundTransAction *t,
                     SocketType type, int routeKind) {
    // Either a positive port or a non-empty service name is enough: port 0 with a name passes,
    // port 0 with a null or empty name is refused.
    if (host.empty() || (port <= 0 && !(service && *service))) return MachineQueue::refuse(t);
    return queueOn(lookup(host, routeKind, type, port, service), t);
}

int queueLocal(OutboundTransAction *t) {
    Table &tab = table();
    LocalQueue *q;
    {
        std::lock_guard<std::mutex> guard(tab.lock);
        if (!tab.local) tab.local = new LocalQueue;
        q = tab.local;
        q->get_ref(kLabel);
    }
    return queueOn(q, t);
}

int cancelTransactions(const string &host) {
    std::vector<MachineQueue *> found;
    Table &t = table();
    {
        std::lock_guard<std::mutex> guard(t.lock);
        for (auto &[key, q] : t.queues) {
            if (std::get<0>(key) == host) {
                // These queues stay in the table, so each needs a reference of its own in case
                // another thread drops the route before cancel() runs.
                q->get_ref(kLabel);
                found.push_back(q);
            }
        }
    }
    int n = 0;
    for (MachineQueue *q : found) {
        n += q->cancel();
        q->rel_ref(kLabel);
    }
    return n;
}

void deleteQueues(const string &host) {
    std::vector<MachineQueue *> found;
    Table &t = table();
    {
        std::lock_guard<std::mutex> guard(t.lock);
        for (auto it = t.queues.begin(); it != t.queues.end();) {
            if (std::get<0>(it->first) == host) {
                // No get_ref here: the table's own reference passes to the list and is released
                // after the purge. A later transaction to this host makes a new queue.
                found.push_back(it->second);
                it = t.queues.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (MachineQueue *q : found) {
        q->purge();
        q->rel_ref(kLabel);
    }
}

void clear() {
    std::vector<MachineQueue *> found;
    Table &t = table();
    {
        std::lock_guard<std::mutex> guard(t.lock);
        for (auto &[key, q] : t.queues) found.push_back(q);
        t.queues.clear();
        if (t.local) found.push_back(t.local);
        // Reset so that the next queueLocal makes a fresh local queue instead of using the
        // released one.
        t.local = nullptr;
    }
    for (MachineQueue *q : found) {
        q->purge();
        q->rel_ref(kLabel);
    }
}
}  // namespace Routes
