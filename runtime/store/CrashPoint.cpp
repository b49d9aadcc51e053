/*
 * Parses the environment variable once, on first use, then counts arrivals at the chosen point
 * across all threads; a malformed value or a count below 1 chooses no crash.
 */
#include "runtime/store/CrashPoint.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace CrashPoint {
namespace {

struct Choice {
    std::string point;
    long arrival = 0;  // 0: no crash chosen
    std::atomic<long> arrived{0};
};

Choice &choice() {
    static Choice *chosen = [] {
        auto *c = new Choice;
        const char *spec = std::getenv("TARVEX_STORE_CRASH_AT");
        // Splits at the last colon, so "a:b:3" gives point "a:b" and arrival 3.
        const char *colon = spec ? std::strrchr(spec, ':') : nullptr;
        if (colon && colon != spec) {
            char *end = nullptr;
            long n = std::strtol(colon + 1, &end, 10);
            if (end && *end == '\0' && n > 0) {
                c->point.assign(spec, colon);
                c->arrival = n;
            }
        }
        return c;
    }();
    return *chosen;
}

}  // namespace

bool due(const char *point) {
    Choice &c = choice();
    if (c.arrival == 0 || c.point != point) return false;
    // fetch_add gives the count before this arrival: for arrival 3, only the call that gets 2
    // matches.
    return c.arrived.fetch_add(1) + 1 == c.arrival;
}

void crash() {
    _exit(kExitCode);
}

}  // namespace CrashPoint
