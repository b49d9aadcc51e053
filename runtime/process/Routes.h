// The routes from this process to the daemons of every machine: one queue
// per machine, daemon kind and socket type, made when first used, whose
// port is the daemon kind's port (NetProcess::daemonPort); queues to a
// named port of a machine (an API process listening for notices); and the
// local route, on which transactions addressed to this process run.
#pragma once

#include "runtime/base/String.h"
#include "runtime/net/MachineQueue.h"

namespace Routes {
// Queues t to the daemon of kind on host; nonzero when queued (the queue
// took t), 0 when there is no such route (the caller keeps t).
int queueToDaemon(const string &host, int routeKind, OutboundTransAction *t,
                  SocketType type = ZQ_SOCKET_STREAM);
// The same on the daemon's status queue: a stream queue of its own (its own
// connection and thread), so that status reports do not wait behind the
// other transactions to that daemon, nor these behind them.
int queueStatusToDaemon(const string &host, int routeKind, OutboundTransAction *t);
// The machine's master (its stream port).
int queueStreamMaster(const string &host, OutboundTransAction *t);
// A listener at host and port (or service), reached as target kind
// routeKind.
int queueTransaction(const string &host, const char *service, int port, OutboundTransAction *t,
                     SocketType type, int routeKind);
// This process itself.
int queueLocal(OutboundTransAction *t);

// The queue of a route, with a reference for the caller; made when absent.
MachineQueue *queueFor(const string &host, int routeKind, SocketType type);
MachineQueue *statusQueueFor(const string &host, int routeKind);
// Every queue towards host: purge its transactions (cancel: through
// cancel()), or drop the queues themselves.
int cancelTransactions(const string &host);
void deleteQueues(const string &host);
// Drops every route (the process ends, or a test starts afresh).
void clear();
}  // namespace Routes
