// A kill that could not reach a machine of the step (its link or its
// execution daemon was down) is sent again to that machine alone, after a
// pause that doubles up to half a minute, until the machine takes it or
// an hour's attempts have failed. The machine was counted removed when the
// kill failed, so the step's record may be gone by the time it is back:
// the task still running there must end all the same.
#pragma once

#include <ctime>

#include "runtime/base/String.h"

namespace KillRedelivery {
// Sends the kill (signal value when given) again to machine; attempt
// counts from 1.
void schedule(const string &stepId, time_t dispatchTime, const int *value, const string &machine,
              int attempt);
}  // namespace KillRedelivery
