#include "runtime/model/Reservation.h"

#include "runtime/base/Log.h"

void Reservation::setActualReservationEndTime(int64_t time) {
    static const char *const fn = "void Reservation::setActualReservationEndTime(time_t)";
    dprintfx(D::LOCKS, "RES: %s: Attempting to lock Reservation %s for write, value = %d\n", fn,
             id_.c_str(), lock_.value());
    lock_.p();
    dprintfx(D::LOCKS, "RES: %s: Got Reservation write lock, value = %d\n", fn, lock_.value());
    actualEndTime_ = time;
    dprintfx(D::LOCKS, "RES: %s: Releasing lock on Reservation %s , value = %d\n", fn, id_.c_str(),
             lock_.value());
    lock_.v();
}

int64_t Reservation::actualReservationEndTime() {
    SemaphoreReadGuard guard(lock_);
    return actualEndTime_;
}
