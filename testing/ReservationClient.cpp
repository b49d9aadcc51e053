/*
 * Plays one exchange over a single connection: a header goes out, the daemon's elements are read
 * until one is not a reservation, then the manager's own go in one record with the ending element
 * last.
 */
#include "testing/ReservationClient.h"

#include <sys/socket.h>

#include "runtime/model/Reservation.h"
#include "runtime/net/Connection.h"
#include "runtime/net/RouteFlag.h"
#include "testing/ManagerStandin.h"

namespace standin {
std::string exchangeReservations(const char *from, int port,
                                 const std::function<void(Reservation &)> &seen,
                                 const std::vector<Reservation *> &theirs, Element *ending) {
    constexpr int kSendAllReservations = 131;
    // Held from the start, so that the early returns also release the element taken from the
    // caller.
    ElementHolder end(ending);
    auto c = connectFrom(from, "127.0.0.1", port);
    if (!c) return "no connection";
    if (!Connection::writeHeader(
            *c, RouteFlag::make(ZQ_ROUTE_CM, ZQ_ROUTE_SCHEDD, kSendAllReservations), 210) ||
        !c->endofrecord(1))
        return "not sent";
    c->decode();
    if (!c->skiprecord()) return "no answer";
    std::string endedBy;
    while (endedBy.empty()) {
        Element *e = nullptr;
        if (!Element::route_decode(*c, e) || !e) return "cut";
        ElementHolder held(e);
        if (auto *r = dynamic_cast<Reservation *>(e)) {
            seen(*r);
            continue;
        }
        int marker = 0;
        // The integer 7 gives "end 7". Both results are non-empty, which is what stops the loop.
        endedBy = e->to_int(marker) ? "end " + std::to_string(marker) : "other";
    }
    c->encode();
    for (Reservation *r : theirs) {
        Element *e = r;
        if (!c->route(e)) return "send failed";
    }
    Element *last = end.get();
    if (!c->route(last) || !c->endofrecord(1)) return "send failed";
    ::shutdown(c->get_fd(), SHUT_WR);
    char byte;
    // Ends when recv gives 0 on the daemon's close, or -1 on an error; bytes that still arrive are
    // dropped.
    while (::recv(c->get_fd(), &byte, 1, 0) > 0) {
    }
    return endedBy;
}
}  // namespace standin
