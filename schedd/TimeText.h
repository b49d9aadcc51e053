// How this daemon writes times in its messages.
#pragma once

#include <cstdint>

#include "runtime/base/String.h"

// The local date and time of t (seconds), as ctime writes it without the
// newline.
string NLS_Time_r(int64_t t);
// NLS_Time_r, or "UNKNOWN" for a time of 0 (not known).
string timeText(int64_t t);
// A limit of seconds as hours, minutes and seconds with the seconds after
// it ("1:30:00 (5400 seconds)"); "unlimited" for a negative limit.
string FormatTimeLimit(int64_t seconds);
