/*
 * Stores reservations as named records under one key kind, each by its own id. The work is done by
 * shared named-record calls, which get the calling method's signature as text.
 */
#include "runtime/store/ReservationQueue.h"

#include <cerrno>

#include "runtime/model/Reservation.h"

int ReservationQueue::store(Reservation &reservation, Pending *pending) {
    return storeNamed("int ReservationQueue::store(Reservation&)", QueueKey::kReservation,
                      reservation.id(), reservation, pending);
}

int ReservationQueue::update(Reservation &reservation, Pending *pending) {
    static const char *const fn = "int ReservationQueue::update(Reservation&)";
    int exists = namedExists(fn, QueueKey::kReservation, reservation.id());
    // A negative answer means the lookup itself failed and is passed on as it is; only a clear
    // "not there" becomes ENOENT, so the two stay apart.
    if (exists < 0) return -1;
    if (!exists) {
        errno = ENOENT;
        return -1;
    }
    return storeNamed(fn, QueueKey::kReservation, reservation.id(), reservation, pending);
}

int ReservationQueue::eliminate(const string &id, Pending *pending) {
    return removeNamed("int ReservationQueue::eliminate(const string&)", QueueKey::kReservation,
                       id, pending);
}

int ReservationQueue::scan(const std::function<int(Reservation *)> &callback) {
    static const char *const fn = "int ReservationQueue::scan(int (*)(Reservation*))";
    return scanNamed(fn, QueueKey::kReservation, [&](const string &, Element *object) {
        auto *r = dynamic_cast<Reservation *>(object);
        // What the callback returns is ignored. An object of another class fails the cast, is not
        // handed over and answers false.
        if (r) callback(r);
        return r != nullptr;
    });
}

int ReservationQueue::scan_all(UiList<Reservation> &reservations) {
    return scan([&reservations](Reservation *r) {
        reservations.insert_last(r);
        return 0;
    });
}
