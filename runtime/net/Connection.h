// The connection layer: the header that starts every transaction, the
// serving of accepted connections and datagrams through the command table,
// and the listener loop.
//
// Header (the first items of a transaction's first record, XDR): the
// route-flag word (unsigned int) and the sender's protocol version (int).
// The rest of the first record and any later records are the
// transaction's own. Transaction number 0 (the end of transmission) ends
// the connection. The version applies to the request it heads; the
// accepting side records it on the peer machine only when the connection
// proved that machine (a certificate or a signed datagram). A header whose
// version is not a positive number below 100000, or whose number has no
// command-table entry, drops the connection.
#pragma once

#include <functional>
#include <memory>

#include "runtime/base/String.h"
#include "runtime/net/ConnectionStream.h"
#include "runtime/net/ListenInfo.h"
#include "runtime/net/LocalPeer.h"

class Machine;

namespace Connection {
// Time limits of every connection, so that a silent peer holds a serving
// thread for a bounded time, and the number of accepted connections served
// at once.
struct Limits {
    int receiveTimeoutMs = 60000;  // each read
    int sendTimeoutMs = 60000;     // each write
    int connectTimeoutMs = 15000;
    // A whole inbound request, from its first bytes to the handler's end
    // (a trickling peer is cut off here); 0: none.
    int requestDeadlineMs = 60000;
    // Stream connections served at once; one more is closed unserved.
    int maxInboundConnections = 1024;
};
Limits limits();
void setLimits(const Limits &l);

constexpr int kMaxProtocolVersion = 100000;

// A new connection to host and port (kind SOCK_STREAM or SOCK_DGRAM),
// leaving from the process's own address, with the time limits set; null
// and the errno in *error when it cannot be made.
std::unique_ptr<ConnectionStream> open(const char *host, int port, int kind, int *error);
// The same to a Unix-domain socket.
std::unique_ptr<ConnectionStream> openUnix(const char *path, int kind, int *error);
// The same, refusing (EACCES) a listening process that does not pass the
// rule (a starter checks that it reaches a privileged execution daemon):
// its SO_PEERCRED for a stream, the owner of the socket file for
// datagrams.
std::unique_ptr<ConnectionStream> openUnix(const char *path, int kind, int *error,
                                           LocalPeerRule rule);

// Writes a header on an encoding stream.
int writeHeader(ZqStream &s, uint32_t routeFlag, int version);

// Reads the next header; 1 and the fields on success, 0 at the end of the
// connection (end of transmission, closed, timed out or malformed).
int readHeader(ConnectionStream &s, uint32_t &routeFlag, int &version);

// The peer machine of a connection: the machine named by the transport's
// peer host, this host for a local socket. Registered when new; the
// answer carries a reference for the caller.
Machine *peerMachine(const Transport &t);

// Serves requests on the stream until the peer ends, a handler drops the
// connection or a request cannot be read. Answers the number served. The
// transport's set-up comes first (a peer it refuses is closed unserved),
// and the peer's proved identity is the serving thread's meanwhile.
int serve(ConnectionStream &s);

// Serves one datagram received on the listener's socket, its sender's
// proved identity the serving thread's meanwhile (a datagram the
// listener's transport refuses is dropped unserved); 0 when nothing could
// be received (the listener was cancelled or closed).
int serveDatagram(ListenInfo &info);

// Accepts connections on an open stream listener (or receives datagrams)
// until it is cancelled. Each connection is served on a thread of its own,
// up to maxInboundConnections at once (a connection beyond is closed and
// logged); datagrams are served on the calling thread.
void acceptLoop(ListenInfo &info);

// Opens the listener, reports the result (0 opened, else -errno) to
// onOpen, and runs acceptLoop when it opened.
void listen(ListenInfo &info, const std::function<void(int)> &onOpen);
}  // namespace Connection
