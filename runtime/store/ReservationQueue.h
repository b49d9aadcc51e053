// ReservationQueue: the reservation queue file ("reservation_queue"), the
// reservations by id and the counter of reservation numbers (getCluster
// and setCluster of the base).
#pragma once

#include "runtime/store/JobQueue.h"

class Reservation;

class ReservationQueue : public JobQueue {
  public:
    ReservationQueue(const char *path, int flags, int mode, ErrorCallback onError)
        : JobQueue(path, flags, mode, std::move(onError), RESERVATION_QUEUE) {}
    template <class Owner>
    ReservationQueue(const char *path, int flags, int mode, void (*callback)(Owner *, const char *),
                     Owner *owner)
        : JobQueue(path, flags, mode, callback, owner, RESERVATION_QUEUE) {}

    // Stores the reservation under its id (replacing one of that id); 0 or
    // -1 with errno. With pending, 0 once written (waitDurable then).
    int store(Reservation &reservation, Pending *pending = nullptr);
    // Replaces a stored reservation; ENOENT when none has its id.
    int update(Reservation &reservation, Pending *pending = nullptr);
    // Removes the reservation of that id (nothing when there is none).
    int eliminate(const string &id, Pending *pending = nullptr);
    // Calls callback once for each sound reservation, in id order; the
    // callback takes it. The number handed over, or -1.
    int scan(const std::function<int(Reservation *)> &callback);
    int scan_all(UiList<Reservation> &reservations);
};
