// dcopy: a log file appended to another log (a starter's own log merged
// into the starter log), under an exclusive lock on the target so that the
// writers of that log never interleave with the copy.
#pragma once

#include "runtime/base/String.h"

// Appends the whole of from to the log at to (made 0644 when missing) and
// then removes from; neither name is followed when it is a link. 0, or
// -errno.
int dcopy(const string &from, const string &to);
