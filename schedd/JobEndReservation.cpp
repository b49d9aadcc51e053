/*
 * Finds the reservation a job was bound to by comparing ids with the occurrence part cut from
 * both, then asks its schedule for an occurrence no later than the reservation's lastTime.
 */
#include "schedd/JobEndReservation.h"

#include "runtime/base/Log.h"

namespace {
constexpr uint64_t kReservations = 0x100000000ULL;
}  // namespace

bool rearmsForReservation(const string &stepReservationId, UiList<Reservation> &reservations,
                          int64_t now) {
    if (stepReservationId.empty()) return false;
    const string wanted = cut_occurrence_id(stepReservationId);
    Reservation *found = nullptr;
    UiList<Reservation>::cursor_t at = nullptr;
    for (Reservation *r = reservations.next(at); r && !found; r = reservations.next(at))
        if (cut_occurrence_id(r->id()) == wanted) found = r;
    if (!found) {
        dprintfx(D::ALWAYS,
                 "in function stepsHaveTerminated, reservation which step is bound to is not found. Terminate the job.\n");
        return false;
    }
    dprintfx(kReservations,
             "in stepsHaveTerminated, reservation->reservation_id = %s, step->reservation_id = %s.\n",
             found->id().c_str(), stepReservationId.c_str());
    if (!found->isRecurring()) {
        dprintfx(kReservations,
                 "in function stepsHaveTerminated, reservation is a one-time reservation. remove the job step.\n");
        return false;
    }
    const int64_t next = found->schedule().nextOccurrence(now);
    // No next occurrence at all (beyond the clock's range) ends the job too.
    if (next < 0) return false;
    // A lastTime of -1 sets no limit. Otherwise the next occurrence may fall on lastTime but not
    // after it: with next at 5000, a lastTime of 5000 re-arms the job and 4999 ends it.
    return found->lastTime == -1 || found->lastTime >= next;
}
