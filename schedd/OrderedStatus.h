// The machine statuses the daemon gives a step's machine when it orders
// the step off it (kill, vacate): final for every new order, yet the
// machine's report of how the step ended there is still to come and must
// be taken.
#pragma once

namespace OrderedStatus {
inline constexpr int kRemoveOrdered = 8;
inline constexpr int kVacateOrdered = 10;

inline bool awaitsEndReport(int code) { return code == kRemoveOrdered || code == kVacateOrdered; }
}  // namespace OrderedStatus
