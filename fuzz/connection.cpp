// The connection preamble: what a peer sends on a stream connection, read
// by the same serving loop the daemons run (headers with their route-flag
// word and protocol version, then the request); every transaction number
// is served by a handler that reads an element and drops the rest of the
// request, as a daemon's transactions do with what they do not need.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "fuzz/FuzzSupport.h"
#include "runtime/model/Element.h"
#include "runtime/net/CommandTable.h"
#include "runtime/net/Connection.h"
#include "runtime/net/Transport.h"

namespace {

int readElement(ZqStream &s, Machine *, void *) {
    Element *e = nullptr;
    if (Element::route_decode(s, e) && e) e->deallocate();
    auto *connection = dynamic_cast<ConnectionStream *>(&s);
    return connection && connection->skipRequest();
}

bool setUp() {
    fuzz::quietLog();
    CommandTable &table = CommandTable::instance();
    table.init();
    for (int number = 1; number < table.size(); ++number)
        table.registerCommand(number, "FuzzRequest", readElement);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = setUp();
    (void)ready;
    if (size > 128 * 1024) return 0;  // what one socket buffer takes
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    int room = 512 * 1024;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(fds[0], data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    shutdown(fds[0], SHUT_WR);
    {
        ConnectionStream stream(std::make_unique<SocketTransport>(fds[1]));
        Connection::serve(stream);
    }
    close(fds[0]);
    return 0;
}
