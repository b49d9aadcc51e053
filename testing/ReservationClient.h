// The central manager's side of SendAllReservations (131) against a
// job-queue daemon: the daemon's reservations read, then the manager's
// sent, ended by the element given.
#pragma once

#include <functional>
#include <string>
#include <vector>

class Element;
class Reservation;

namespace standin {
// From the machine of address from to the daemon's stream port on
// 127.0.0.1. Each reservation the daemon sends is handed to seen; then
// theirs go (the caller keeps them) and ending (taken). What ended the
// daemon's part: "end N" for an integer, "other" for another element, or
// what failed ("no connection", "cut", ...). Returns once the daemon has
// closed the connection.
std::string exchangeReservations(const char *from, int port,
                                 const std::function<void(Reservation &)> &seen,
                                 const std::vector<Reservation *> &theirs, Element *ending);
}  // namespace standin
