/*
 * Runs the client side of two requests to a master's configuration service. Both connect, send a
 * header with their command number and close it with an end of record. The raw configuration
 * request then reads an acknowledgement, a buffer count and the buffers, in that order; the
 * deregistration reads nothing back. A status of 0 tells the caller to try its next server, and a
 * nonzero one ends its search.
 */
#include "configurator/RawConfigOutboundConfiguratorTx.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "runtime/base/Log.h"
#include "runtime/model/Machine.h"
#include "runtime/net/Connection.h"
#include "runtime/net/ConnectionStream.h"
#include "runtime/net/RouteFlag.h"

namespace {
const char kRawSignature[] = "virtual void RawConfigOutboundConfiguratorTx::do_command()";
const char kDeregisterSignature[] = "virtual void DeregisterHostTx::do_command()";
constexpr int kDefaultServicePort = 9601;
// The request: the header alone.
std::unique_ptr<ConnectionStream> connectTo(const string &server, int port, int number) {
    int error = 0;
    auto c = Connection::open(server.c_str(), port, SOCK_STREAM, &error);
    if (!c) {
        dprintfx(D::ALWAYS, "%s: Cannot connect to %s port %d: %s.\n", programName(),
                 server.c_str(), port, std::strerror(error));
        return nullptr;
    }
    // The stream is set to sending before the header goes out; do_command() turns it round with
    // decode() once the request is closed.
    c->encode();
    if (!Connection::writeHeader(*c, RouteFlag::make(ZQ_ROUTE_API, ZQ_ROUTE_MASTER, number),
                                 Machine::kProtocolVersion))
        return nullptr;
    return c;
}
}  // namespace

int masterConfigServicePort() {
    struct servent entry {};
    struct servent *found = nullptr;
    char buf[1024];
    // getservbyname_r also returns 0 when the service is simply not listed, so found must be
    // tested as well. The port comes in network byte order: 9601 is 0x2581, which a little-endian
    // machine would read as 0x8125 without ntohs.
    if (getservbyname_r("MasterConfigService", "tcp", &entry, buf, sizeof buf, &found) == 0 &&
        found)
        return ntohs(static_cast<uint16_t>(found->s_port));
    return kDefaultServicePort;
}

int RawConfigOutboundConfiguratorTx::run(const string &server, int port) {
    auto c = connectTo(server, port, kNumber);
    return c ? do_command(*c, server) : 0;
}

int RawConfigOutboundConfiguratorTx::do_command(ZqStream &s, const string &server) {
    if (!s.endofrecord(1)) {
        dprintfx(D::ALWAYS, "%s: Cannot send end of record to %s.\n", kRawSignature,
                 server.c_str());
        return 0;
    }
    dprintfx(D::ALWAYS, "%s: ConfigStats transaction sent.\n", kRawSignature);
    s.decode();
    int ack = 0;
    // The reply starts in a new record, so skiprecord() has to come before the first value is
    // routed.
    if (!s.skiprecord() || !s.route(ack)) {
        dprintfx(D::ALWAYS, "%s Error receiving acknowledgement from %s.\n", kRawSignature,
                 server.c_str());
        return 0;
    }
    dprintfx(D::ALWAYS, "%s: ConfigStats acknowledgement, %d, received.\n", kRawSignature, ack);
    if (ack == -1) {
        dprintfx(D::ALWAYS, "%s Tarvex on %s is not configured to use a database.\n",
                 kRawSignature, server.c_str());
        // Nonzero although no buffer was filled: the server did answer, so the caller's loop stops
        // here and buffers_ stays as it was passed in.
        return 1;
    }
    if (ack == -2) {
        dprintfx(D::ALWAYS,
                 "%s The master daemon on %s was unable to provide configuration statistics.\n",
                 kRawSignature, server.c_str());
        // Unlike -1, this answer counts as a failure, so the caller goes on to another server.
        return 0;
    }
    if (ack != 0) return 1;
    int count = 0;
    if (!s.route(count)) {
        dprintfx(D::ALWAYS, "%s: Error receiving buffer_count from %s.\n", kRawSignature,
                 server.c_str());
        return 0;
    }
    dprintfx(D::ALWAYS, "%s Receiving count of raw buffers = %d from %s.\n", kRawSignature, count,
             server.c_str());
    // The count comes from the peer, so it is only compared; the vector and the loop below take
    // their size from kBufferCount.
    if (count != kBufferCount) {
        dprintfx(D::ALWAYS, "%s: %d raw buffers received from %s; %d were expected.\n",
                 kRawSignature, count, server.c_str(), kBufferCount);
        return 1;
    }
    // The buffers are gathered in a local vector and moved over only when all eight have arrived.
    // If the fifth fails, buffers_ is unchanged and the next server starts afresh.
    ShmImage::Buffers received(kBufferCount);
    for (std::vector<char> &b : received) {
        if (!s.routeBytes(b)) {
            dprintfx(D::ALWAYS, "%s: Error receiving raw buffer from %s.\n", kRawSignature,
                     server.c_str());
            return 0;
        }
        dprintfx(D::ALWAYS, "%s: Received raw buffer from %s.\n", kRawSignature, server.c_str());
    }
    buffers_ = std::move(received);
    return 1;
}

int DeregisterHostTx::run(const string &server, int port) {
    auto c = connectTo(server, port, kNumber);
    // A null connection takes the same path as a failed end of record. As no reply is read, the 1
    // returned below means sent, not carried out.
    if (!c || !c->endofrecord(1)) {
        dprintfx(D::ALWAYS, "%s: Cannot send end of record to %s.\n", kDeregisterSignature,
                 server.c_str());
        return 0;
    }
    dprintfx(D::ALWAYS, "%s: DeregisterHostTx transaction sent to %s.\n", kDeregisterSignature,
             server.c_str());
    return 1;
}
