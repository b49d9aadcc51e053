// Whether a job whose steps have all ended runs again: a job bound to a
// recurring reservation is re-armed for the reservation's next occurrence
// while the reservation has occurrences left; any other job ends.
#pragma once

#include <cstdint>

#include "lib/UiList.h"
#include "runtime/model/Reservation.h"

// True: the job is re-armed. The step's reservation id (empty: not bound)
// is matched against the reservations without their occurrence parts.
bool rearmsForReservation(const string &stepReservationId, UiList<Reservation> &reservations,
                          int64_t now);
