/*
 * Turns times and limits given in seconds into text for messages.
 */
#include "schedd/TimeText.h"

#include <ctime>

string NLS_Time_r(int64_t t) {
    time_t when = static_cast<time_t>(t);
    struct tm local;
    char text[64];
    // A time that cannot be converted is written as its bare number of seconds.
    if (!localtime_r(&when, &local) || !strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &local))
        return string::format("%lld", static_cast<long long>(t));
    return string(text);
}

string timeText(int64_t t) {
    return t == 0 ? string("UNKNOWN") : NLS_Time_r(t);
}

// Hours are not folded into days: 90061 gives "25:01:01 (90061 seconds)".
string FormatTimeLimit(int64_t seconds) {
    if (seconds < 0) return string("unlimited");
    long long s = seconds;
    return string::format("%lld:%02lld:%02lld (%lld seconds)", s / 3600, s / 60 % 60, s % 60, s);
}
