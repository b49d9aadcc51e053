/*
 * Maps a step's resource codes to Linux limits and applies them to the calling process. A code is
 * an index into kResources, which supplies both the message label and the RLIMIT number. ofStep
 * filters and orders the raw records, and set then applies one record at a time by reading the
 * current pair, changing the sides that are given and writing the pair back. The two free
 * functions work on Linux numbers instead of codes, and the two numberings must not be mixed.
 */
#include "runtime/security/ProcessLimit.h"

#include <cerrno>
#include <cstring>

namespace {
// An entry's position is its resource code, so reordering or inserting rows changes which limit a
// step's record sets.
struct ResourceInfo {
    const char *label;
    int rlimit;
};
// By ZqLimit::Resource, CPU to STACK.
constexpr ResourceInfo kResources[] = {
    {"cpu", RLIMIT_CPU},         {"core", RLIMIT_CORE},     {"as", RLIMIT_AS},
    {"data", RLIMIT_DATA},       {"file", RLIMIT_FSIZE},    {"locks", RLIMIT_LOCKS},
    {"memlock", RLIMIT_MEMLOCK}, {"nofile", RLIMIT_NOFILE}, {"nproc", RLIMIT_NPROC},
    {"rss", RLIMIT_RSS},         {"stack", RLIMIT_STACK},
};
// Codes from 0 to kCount - 1 (0 to 10) are process limits; the range checks below rely on this
// count.
constexpr int kCount = static_cast<int>(sizeof kResources / sizeof kResources[0]);

rlim_t toRlim(int64_t v) {
    return v < 0 ? RLIM_INFINITY : static_cast<rlim_t>(v);
}
}  // namespace

const char *ProcessLimit::label() const {
    return resource >= 0 && resource < kCount ? kResources[resource].label : "unknown";
}

int ProcessLimit::rlimitResource() const {
    return resource >= 0 && resource < kCount ? kResources[resource].rlimit : -1;
}

int ProcessLimit::set(const string &stepId, const char *program, string &error) const {
    int r = rlimitResource();
    if (r < 0) {
        error = string::format("%s: %s: resource %d is not a process limit", program,
                               stepId.c_str(), resource);
        return -1;
    }
    // setrlimit writes both sides at once, so the current values are read first to preserve a side
    // the step leaves unset.
    struct rlimit now;
    if (getrlimit(r, &now) != 0) {
        error = string::format("%s: %s: getrlimit(%s) failed: errno=%d [%s]", program,
                               stepId.c_str(), label(), errno, strerror(errno));
        return -1;
    }
    // A negative value means unset here, not unlimited.
    if (hard >= 0) now.rlim_max = toRlim(hard);
    if (soft >= 0) now.rlim_cur = toRlim(soft);
    // setrlimit rejects a soft limit above the hard one. With hard 100 and soft 500 the soft limit
    // becomes 100; with only hard 100 given, a current soft limit of 400 also drops to 100.
    if (now.rlim_cur > now.rlim_max) now.rlim_cur = now.rlim_max;
    // Raising the hard limit needs privilege, so this can fail for an ordinary process. The
    // message shows the requested values, with -1 for an unset side, not the adjusted pair.
    if (setrlimit(r, &now) != 0) {
        error = string::format("%s: %s: setrlimit(%s, %lld, %lld) failed: errno=%d [%s]", program,
                               stepId.c_str(), label(), static_cast<long long>(soft),
                               static_cast<long long>(hard), errno, strerror(errno));
        return -1;
    }
    return 0;
}

// Two passes put CPU (code 0) first and keep the given order for the rest: codes 4, 0, 2 come out
// as 0, 4, 2. Negative codes and those from kCount up are dropped, so rlimitResource succeeds for
// each record returned.
std::vector<ProcessLimit> ProcessLimit::ofStep(const std::vector<Raw> &limits) {
    std::vector<ProcessLimit> out;
    for (const Raw &l : limits)
        if (l.resource == 0) out.push_back({l.resource, l.hard, l.soft});
    for (const Raw &l : limits)
        if (l.resource > 0 && l.resource < kCount) out.push_back({l.resource, l.hard, l.soft});
    return out;
}

const std::vector<int> &processLimitResources() {
    static const std::vector<int> all = {RLIMIT_CPU,   RLIMIT_CORE,  RLIMIT_AS,      RLIMIT_DATA,
                                         RLIMIT_FSIZE, RLIMIT_LOCKS, RLIMIT_MEMLOCK, RLIMIT_NOFILE,
                                         RLIMIT_NPROC, RLIMIT_RSS,   RLIMIT_STACK};
    return all;
}

const char *processLimitName(int r) {
    switch (r) {
        case RLIMIT_CPU:
            return "CPU";
        case RLIMIT_FSIZE:
            return "FSIZE";
        case RLIMIT_DATA:
            return "DATA";
        case RLIMIT_STACK:
            return "STACK";
        case RLIMIT_CORE:
            return "CORE";
        case RLIMIT_RSS:
            return "RSS";
        case RLIMIT_NPROC:
            return "NPROC";
        case RLIMIT_NOFILE:
            return "NOFILE";
        case RLIMIT_MEMLOCK:
            return "MEMLOCK";
        case RLIMIT_AS:
            return "AS";
        case RLIMIT_LOCKS:
            return "LOCKS";
        default:
            return "UNKNOWN";
    }
}
