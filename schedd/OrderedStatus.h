// A machine that was sent a remove or vacate order is left at the code of
// that order (8, 10) until its report comes; those codes count among the
// terminated ones, but the report they wait for must still be taken.
#pragma once

#include "runtime/model/Status.h"

namespace OrderedStatus {
inline constexpr int kRemoveOrdered = 8;
inline constexpr int kVacateOrdered = 10;

// Whether no report of the machine may change its status any more.
inline bool isFinal(const Status &s) {
    return s.isTerminated() && s.state() != kRemoveOrdered && s.state() != kVacateOrdered;
}
}  // namespace OrderedStatus
