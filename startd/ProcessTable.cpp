/*
 * Reads the stat file of each numbered directory under a root into records, wraps every record in
 * an entry, and sorts two index arrays over the entries, one by parent pid and one by pid. Lookups
 * and tree scans bisect those arrays, so they answer for the last walk, not for the present
 * moment. A walk must therefore come first, and since entries point into the records, no entry may
 * be kept across the next one. Usage goes from clock ticks to timevals, is scaled, then summed.
 * Signalling stands apart: it reads the process anew and uses no table.
 */
#include "startd/ProcessTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "runtime/base/Log.h"

namespace {
constexpr uint64_t kJitter = 0x20000;
constexpr uint64_t kWalk = 0x8000000000ULL;
// The highest field stored is number 37, so a line that has this many fields has every one the
// parser looks for.
constexpr int kMinFields = 44;
constexpr size_t kInitialCapacity = 1024;
// Records added to the capacity at each growth: a full table of 1024 becomes one of 1123.
constexpr size_t kGrowth = 99;
// Bytes read at most from a stat file; the buffers are one byte longer to leave room for the
// terminator.
constexpr size_t kStatBytes = 1023;

// Asks the system once and keeps the answer. The fallback of 100 also keeps the result above zero,
// which fromTicks needs because it divides by it.
long clockTicks() {
    static const long hz = [] {
        long v = sysconf(_SC_CLK_TCK);
        return v > 0 ? v : 100L;
    }();
    return hz;
}

// Splits ticks into whole seconds and a remainder. With 100 ticks a second, 250 ticks give 2 s and
// 10000 * 50 = 500000 microseconds. A negative count becomes zero time.
timeval fromTicks(int64_t ticks) {
    const long hz = clockTicks();
    if (ticks < 0) ticks = 0;
    timeval t{};
    t.tv_sec = static_cast<time_t>(ticks / hz);
    t.tv_usec = static_cast<suseconds_t>((1000000 / hz) * (ticks % hz));
    return t;
}

// Carries full seconds out of the microseconds: 1.7 s plus 0.6 s first gives 1 s and 1300000 us,
// then 2.3 s. The part has to be a valid time, which update_rusage checks beforehand.
void addTime(timeval &sum, const timeval &part) {
    sum.tv_sec += part.tv_sec;
    sum.tv_usec += part.tv_usec;
    if (sum.tv_usec >= 1000000) {
        sum.tv_sec += sum.tv_usec / 1000000;
        sum.tv_usec %= 1000000;
    }
}

bool validTime(const timeval &t) {
    return t.tv_sec >= 0 && t.tv_usec >= 0 && t.tv_usec < 1000000;
}

// Made as a raw system call; a failure gives -1 with the reason in errno. The descriptor stays
// bound to this one process even if its pid is used again later.
int pidfdOpen(int pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int pidfdSignal(int fd, int sig) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

// One stat file read whole into buffer: its length, 0 for a process that
// is gone, -1 when it cannot be opened, -2 when it cannot be read.
ssize_t readStat(int dirFd, const char *name, char *buffer, size_t size) {
    // The path is relative to dirFd, so the file is looked up in the directory that was opened and
    // not by walking the root's path again.
    char path[64];
    snprintf(path, sizeof path, "%s/stat", name);
    int fd = openat(dirFd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ESRCH ? 0 : -1;
    ssize_t n = read(fd, buffer, size);
    // Decided before close(), which may change errno. A process can end between the open and the
    // read, and the read then fails with ESRCH.
    const bool gone = n < 0 && errno == ESRCH;
    close(fd);
    if (gone) return 0;
    // An empty read counts as unreadable too, so a positive result means there is text to parse.
    return n < 1 ? -2 : n;
}

// A decimal number of [p, end), with an optional sign; stops at the first
// other character, never reads at or past end.
uint64_t unsignedAt(const char *p, const char *end) {
    // Without a digit the result is 0.
    uint64_t v = 0;
    if (p < end && *p == '+') ++p;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) v = v * 10 + static_cast<uint64_t>(*p - '0');
    return v;
}
int64_t signedAt(const char *p, const char *end) {
    bool negative = p < end && *p == '-';
    uint64_t v = unsignedAt(negative ? p + 1 : p, end);
    return negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

long usec(const timeval &t) {
    return static_cast<long>(t.tv_usec);
}
long sec(const timeval &t) {
    return static_cast<long>(t.tv_sec);
}
}  // namespace

void cpuscaleRusage(Rusage &usage, float factor) {
    // A factor of 1 changes nothing, and one of zero or less is no usable speed; both leave the
    // times as measured.
    if (factor == 1.0f || factor <= 0.0f) return;
    for (timeval *t : {&usage.ru.ru_utime, &usage.ru.ru_stime}) {
        // Scales the whole time in microseconds so that the fraction carries over: 1.5 s times 2.5
        // is 3750000 us, split again into 3 s and 750000 us.
        double micros = (static_cast<double>(t->tv_sec) * 1e6 + t->tv_usec) * factor;
        t->tv_sec = static_cast<time_t>(micros / 1e6);
        t->tv_usec = static_cast<suseconds_t>(micros - static_cast<double>(t->tv_sec) * 1e6);
    }
}

int update_rusage(Rusage &sum, const Rusage &part) {
    const rusage &p = part.ru;
    // Checked before the first addition, so a refused part leaves the sum untouched.
    if (!validTime(p.ru_utime) || !validTime(p.ru_stime)) return -4;
    rusage &s = sum.ru;
    addTime(s.ru_utime, p.ru_utime);
    addTime(s.ru_stime, p.ru_stime);
    s.ru_maxrss += p.ru_maxrss;
    s.ru_ixrss += p.ru_ixrss;
    s.ru_idrss += p.ru_idrss;
    s.ru_isrss += p.ru_isrss;
    s.ru_minflt += p.ru_minflt;
    s.ru_majflt += p.ru_majflt;
    s.ru_nswap += p.ru_nswap;
    s.ru_inblock += p.ru_inblock;
    s.ru_oublock += p.ru_oublock;
    s.ru_msgsnd += p.ru_msgsnd;
    s.ru_msgrcv += p.ru_msgrcv;
    s.ru_nsignals += p.ru_nsignals;
    s.ru_nvcsw += p.ru_nvcsw;
    s.ru_nivcsw += p.ru_nivcsw;
    return 0;
}

void ProcessTableEntry::get_usage(Rusage &own, Rusage &children) const {
    // Both results are reset first, so an entry without a record reports no usage and the caller's
    // old values do not survive.
    own = Rusage();
    children = Rusage();
    if (!info) return;
    own.ru.ru_utime = fromTicks(info->utime);
    own.ru.ru_stime = fromTicks(info->stime);
    own.ru.ru_minflt = static_cast<long>(info->minflt);
    own.ru.ru_majflt = static_cast<long>(info->majflt);
    own.ru.ru_nswap = static_cast<long>(info->nswap);
    children.ru.ru_utime = fromTicks(info->cutime);
    children.ru.ru_stime = fromTicks(info->cstime);
    children.ru.ru_minflt = static_cast<long>(info->cminflt);
    children.ru.ru_majflt = static_cast<long>(info->cmajflt);
    children.ru.ru_nswap = static_cast<long>(info->cnswap);
}

// Room for an ordinary number of processes is set aside up front, so the first walk seldom has to
// move its records.
ProcessTable::ProcessTable() {
    infos_.reserve(kInitialCapacity);
    entries_.reserve(kInitialCapacity);
}

// Works on one line of text with no other input, so the walk and signalIfSame share it. Callers
// compare the returned count with kMinFields before they trust the record.
int ProcessTable::setFieldsFromStat(_ProcInfo &info, const char *text, size_t length) {
    info = _ProcInfo();
    const char *end = text + length;
    info.pid = static_cast<int>(signedAt(text, end));
    // The name runs from the first "(" to the last ")", since it may hold either character itself.
    // For "12 (a) b) S 1" the name is "a) b", the state S, the parent 1 and the result 4.
    const char *open = static_cast<const char *>(std::memchr(text, '(', length));
    const char *close = nullptr;
    for (const char *p = end; p > text;)
        if (*--p == ')') {
            close = p;
            break;
        }
    // The result 1 stands for a line without a proper name; it lies below kMinFields, so callers
    // refuse it.
    if (!open || !close || close < open) return 1;
    // comm holds 16 characters and a terminator; a longer name is cut.
    size_t nameLength = std::min<size_t>(static_cast<size_t>(close - open - 1), 16);
    std::memcpy(info.comm, open + 1, nameLength);
    info.comm[nameLength] = '\0';
    // The pid and the name are fields 1 and 2, so the first token after the bracket becomes field
    // 3.
    int field = 2;
    const char *p = close + 1;
    while (p < end) {
        while (p < end && (*p == ' ' || *p == '\n')) ++p;
        if (p >= end) break;
        ++field;
        const char *token = p;
        while (p < end && *p != ' ' && *p != '\n') ++p;
        // The cases are the positions in the stat line. Tokens without a case are still counted,
        // which makes the result the length of the line in fields.
        switch (field) {
            case 3:
                info.state = *token;
                break;
            case 4:
                info.ppid = static_cast<int>(signedAt(token, p));
                break;
            case 6:
                info.session = static_cast<int>(signedAt(token, p));
                break;
            case 9:
                info.flags = unsignedAt(token, p);
                break;
            case 10:
                info.minflt = unsignedAt(token, p);
                break;
            case 11:
                info.cminflt = unsignedAt(token, p);
                break;
            case 12:
                info.majflt = unsignedAt(token, p);
                break;
            case 13:
                info.cmajflt = unsignedAt(token, p);
                break;
            case 14:
                info.utime = signedAt(token, p);
                break;
            case 15:
                info.stime = signedAt(token, p);
                break;
            case 16:
                info.cutime = signedAt(token, p);
                break;
            case 17:
                info.cstime = signedAt(token, p);
                break;
            case 22:
                info.starttime = unsignedAt(token, p);
                break;
            case 36:
                info.nswap = unsignedAt(token, p);
                break;
            case 37:
                info.cnswap = unsignedAt(token, p);
                break;
            default:
                break;
        }
    }
    return field;
}

int ProcessTable::GetProcInfo(const string &root) {
    dprintfx(kJitter, "OS_JITTER: Enter %s\n", "GetProcInfo");
    // Emptied before anything can fail, so no records of an earlier walk remain after an error.
    // Entries made from them are stale from here until walk_tree rebuilds them.
    infos_.clear();
    int dirFd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = dirFd >= 0 ? fdopendir(dirFd) : nullptr;
    if (!dir) {
        // fdopendir takes the descriptor over when it succeeds, and closedir then closes it; only
        // after its failure is it still ours to close.
        if (dirFd >= 0) close(dirFd);
        dprintfx(0x8020000000ULL, "Cannot open /proc directory.\n");
        dprintfx(kJitter, "OS_JITTER: Leave %s\n", "GetProcInfo");
        return 0;
    }
    size_t capacity = std::max(infos_.capacity(), kInitialCapacity);
    char text[kStatBytes + 1];
    int ok = 1;
    while (dirent *e = readdir(dir)) {
        const char *name = e->d_name;
        // Other names in the directory are no processes. A dot followed by a digit is taken as
        // well.
        const bool numbered = (name[0] >= '0' && name[0] <= '9') ||
                              (name[0] == '.' && name[1] >= '0' && name[1] <= '9');
        if (!numbered) continue;
        ssize_t n = readStat(dirFd, name, text, kStatBytes);
        const string file = root + "/" + name + "/stat";
        if (n == 0) continue;  // ended since the listing
        if (n < 0) {
            if (n == -1)
                dprintfx(D::ALWAYS, "Cannot open %s file.\n", file.c_str());
            else
                dprintfx(D::ALWAYS, "Unable to read the %s file.\n", file.c_str());
            // One unreadable file ends the walk as failed. A partial table would drop branches of
            // a process tree and report too little usage.
            ok = 0;
            break;
        }
        text[n] = '\0';
        _ProcInfo info;
        int fields = setFieldsFromStat(info, text, static_cast<size_t>(n));
        if (fields < kMinFields) {
            dprintfx(D::ALWAYS, "Error: file %s has only %d item(s) instead of %d.\n",
                     file.c_str(), fields, kMinFields);
            ok = 0;
            break;
        }
        // Grows one record early: at capacity 1024 the growth comes with 1023 records stored,
        // before the next is added.
        if (infos_.size() + 1 >= capacity) {
            capacity += kGrowth;
            infos_.reserve(capacity);
            dprintfx(D::ALWAYS, "Allocating ProcInfo Table for %d processes.\n",
                     static_cast<int>(capacity));
        }
        infos_.push_back(info);
    }
    closedir(dir);
    // All or nothing: after a failure the caller sees an empty table.
    if (!ok) infos_.clear();
    dprintfx(kJitter, "OS_JITTER: Leave %s\n", "GetProcInfo");
    return ok;
}

int ProcessTable::walk_tree(const string &root) {
    dprintfx(kJitter, "OS_JITTER: Enter %s\n", "walk_tree");
    dprintfx(kWalk, "WALK_TREE: (uid, euid) before open kernel files: (%d, %d)\n",
             static_cast<int>(getuid()), static_cast<int>(geteuid()));
    int ok = GetProcInfo(root);
    dprintfx(kWalk, "WALK_TREE: (uid, euid) after open kernel files: (%d, %d)\n",
             static_cast<int>(getuid()), static_cast<int>(geteuid()));
    // Done on failure as well, because the entries point into records that GetProcInfo has just
    // cleared.
    entries_.clear();
    if (ok) {
        const size_t count = infos_.size();
        // The entries follow the machine's process count both ways.
        if (count >= entries_.capacity() || entries_.capacity() > 2 * count) {
            // Taken when the old storage is too small or more than twice what is needed. With
            // capacity 1024, 300 processes get storage for 301, while 800 keep what is there.
            std::vector<ProcessTableEntry> fresh;
            fresh.reserve(count + 1);
            entries_.swap(fresh);
        }
        dprintfx(kWalk, "NumProcs = %d,  MAX_PROCS = %d, size = %d\n", static_cast<int>(count),
                 static_cast<int>(kInitialCapacity), static_cast<int>(entries_.capacity()));
        for (const _ProcInfo &info : infos_) {
            ProcessTableEntry entry;
            entry.pid = info.pid;
            entry.ppid = info.ppid;
            // Points into infos_, which must not grow or change while the entries are in use.
            entry.info = &info;
            const char *name = info.state == 'Z'  ? "*zombie*"
                               : info.pid == 0    ? "*kernel*"
                                                  : info.comm;
            snprintf(entry.name, sizeof entry.name, "%s", name);
            entries_.push_back(entry);
        }
    }
    // Also run after a failure, so that the indexes are empty along with the entries and lookups
    // find nothing.
    indexByParent();
    dprintfx(kJitter, "OS_JITTER: Leave %s\n", "walk_tree");
    return ok;
}

// Sorts positions and leaves the entries in walk order. Entries with pids 5, 3, 9 and parents 1,
// 5, 1 give byParent_ 0, 2, 1 and byPid_ 1, 0, 2.
void ProcessTable::indexByParent() {
    const int n = static_cast<int>(entries_.size());
    byParent_.resize(n);
    byPid_.resize(n);
    for (int i = 0; i < n; ++i) byParent_[i] = byPid_[i] = i;
    // Stable: the children of one parent keep their walk order.
    std::stable_sort(byParent_.begin(), byParent_.end(),
                     [this](int a, int b) { return entries_[a].ppid < entries_[b].ppid; });
    std::sort(byPid_.begin(), byPid_.end(),
              [this](int a, int b) { return entries_[a].pid < entries_[b].pid; });
}

// Bisects to the first entry with this parent and follows the run of equal parents. The callback
// returns false to stop early; an unknown parent means no call at all.
template <class F>
void ProcessTable::forEachChild(int ppid, F &&f) const {
    auto it = std::lower_bound(byParent_.begin(), byParent_.end(), ppid,
                               [this](int i, int p) { return entries_[i].ppid < p; });
    for (; it != byParent_.end() && entries_[*it].ppid == ppid; ++it)
        if (!f(entries_[*it])) return;
}

// The pointer leads into entries_ and holds until the next walk; null when the pid was not seen.
const ProcessTableEntry *ProcessTable::find(int pid) const {
    auto it = std::lower_bound(byPid_.begin(), byPid_.end(), pid,
                               [this](int i, int p) { return entries_[i].pid < p; });
    return it != byPid_.end() && entries_[*it].pid == pid ? &entries_[*it] : nullptr;
}

void ProcessTable::collect_job_usage(const ProcessTableEntry &starter, Rusage &starterUsage,
                                     Rusage &jobUsage, float factor) const {
    Rusage own, reaped;
    starter.get_usage(own, reaped);
    dprintfx(kWalk,
             "STARTD: starter usage before scaling: PID %d, NAME %s\n proc stime = %ld.%06ld, "
             "utime = %ld.%06ld\n term chldrn stime = %ld.%06ld, utime = %ld.%06ld\n",
             starter.pid, starter.name, sec(own.ru.ru_stime), usec(own.ru.ru_stime),
             sec(own.ru.ru_utime), usec(own.ru.ru_utime), sec(reaped.ru.ru_stime),
             usec(reaped.ru.ru_stime), sec(reaped.ru.ru_utime), usec(reaped.ru.ru_utime));
    // Scaled after logging, so the log shows the measured times and the sums hold the scaled ones.
    cpuscaleRusage(own, factor);
    cpuscaleRusage(reaped, factor);
    // A refused part is logged and left out; the other sums still go ahead.
    if (update_rusage(starterUsage, own) == -4) {
        dprintfx(kWalk, "STARTD: Invalid starter rusage data found in process tree\n");
        dprintfx(kWalk, "STARTD: %s%d %s%x\n  %s%ld.%06ld\n  %s%ld.%06ld\n", " pid - ",
                 starter.pid, " ru ptr -  ", 0u, " ru_utime = ", sec(own.ru.ru_utime),
                 usec(own.ru.ru_utime), " ru_stime = ", sec(own.ru.ru_stime),
                 usec(own.ru.ru_stime));
    }
    if (update_rusage(jobUsage, reaped) == -4) {
        dprintfx(D::ALWAYS, "Invalid starter child rusage data found in process tree\n");
        dprintfx(D::ALWAYS, "%s%d %s%x\n  %s%ld.%06ld\n  %s%ld.%06ld\n", " pid - ", starter.pid,
                 " cru ptr -  ", 0u, " cru_utime = ", sec(reaped.ru.ru_utime),
                 usec(reaped.ru.ru_utime), " cru_stime = ", sec(reaped.ru.ru_stime),
                 usec(reaped.ru.ru_stime));
    }
    // Adds the live descendants. The starter's own usage is not counted there, as it went to
    // starterUsage above.
    scan_tree(starter.pid, jobUsage, factor);
}

void ProcessTable::scan_tree(int starterPid, Rusage &jobUsage, float factor) const {
    const int limit = processCount();
    std::vector<int> pids;
    pids.reserve(16);
    // The list is both the queue and the record of pids found. With children 11 and 12 of starter
    // 10, and 13 below 12, it grows to 10, 11, 12, 13.
    pids.push_back(starterPid);
    dprintfx(kWalk, "scan_tree() : starter_pid = %d\n", starterPid);
    dprintfx(kWalk, "scan_tree() : sizeof(pid_table) = %d\n",
             static_cast<int>((limit + 1) * sizeof(int)));
    bool overflow = false;
    // Breadth first; a table whose parents loop (never a real one) ends
    // when more pids are listed than processes were read.
    for (size_t next = 0; next < pids.size() && !overflow; ++next) {
        forEachChild(pids[next], [&](const ProcessTableEntry &e) {
            if (static_cast<int>(pids.size()) >= limit) {
                dprintfx(D::ALWAYS,
                         "scan_tree() : Fatal error ... number of processes greater than %d "
                         "...\n",
                         limit);
                // Returning false ends this parent's children, the flag ends the outer loop. What
                // was added so far stays in jobUsage.
                overflow = true;
                return false;
            }
            // Listed before its usage is judged, so a process with invalid times still has its
            // children visited.
            pids.push_back(e.pid);
            Rusage own, reaped;
            e.get_usage(own, reaped);
            dprintfx(kWalk,
                     "STARTD: active starter child usage before scaling for PID %d, PPID %d, "
                     "NAME %s\n proc stime = %ld.%06ld, utime = %ld.%06ld\n term chldrn stime "
                     "= %ld.%06ld, utime = %ld.%06ld\n",
                     e.pid, e.ppid, e.name, sec(own.ru.ru_stime), usec(own.ru.ru_stime),
                     sec(own.ru.ru_utime), usec(own.ru.ru_utime), sec(reaped.ru.ru_stime),
                     usec(reaped.ru.ru_stime), sec(reaped.ru.ru_utime), usec(reaped.ru.ru_utime));
            cpuscaleRusage(own, factor);
            cpuscaleRusage(reaped, factor);
            // Own and reaped usage are added separately, so one invalid half does not cost the
            // other.
            if (update_rusage(jobUsage, own) == -4)
                dprintfx(kWalk, "STARTD: Invalid rusage data found in process tree\n");
            if (update_rusage(jobUsage, reaped) == -4)
                dprintfx(kWalk, "STARTD: Invalid child rusage data found in process tree\n");
            return true;
        });
    }
    dprintfx(kWalk, "scan_tree() : Content of pid_table[] :\n");
    for (int pid : pids) dprintfx(kWalk, "  %d\n", pid);
}

int ProcessTable::get_child_pids(int pid, std::vector<Child> &out) const {
    out.clear();
    forEachChild(pid, [&](const ProcessTableEntry &e) {
        // The start time goes with the pid so that signalIfSame can later tell this process from a
        // newer one.
        out.push_back(Child{e.pid, e.info ? e.info->starttime : 0});
        return true;
    });
    // The index orders by parent only; the walk order is the entries'.
    std::sort(out.begin(), out.end(), [this](const Child &a, const Child &b) {
        // Both pointers lie in the one entries_ array, so the lower address is the earlier entry.
        return find(a.pid) < find(b.pid);
    });
    return static_cast<int>(out.size());
}

int ProcessTable::get_leftover_pids(int starterPid, std::vector<Child> &out) const {
    out.clear();
    // Pid 1 and below would bring in the system's own processes as leftovers.
    if (starterPid <= 1) return 0;
    std::vector<int> listed;
    std::set<int> seen;
    auto take = [&](const ProcessTableEntry &e) {
        // A zombie is dead already; the starter itself is not a leftover.
        if (e.pid <= 1 || e.pid == starterPid || !e.info || e.info->state == 'Z') return;
        // A process can be both a child and a member of the session; the set lets it in once and
        // also ends the search if parents loop.
        if (!seen.insert(e.pid).second) return;
        listed.push_back(e.pid);
        out.push_back(Child{e.pid, e.info->starttime});
    };
    forEachChild(starterPid, [&](const ProcessTableEntry &e) {
        take(e);
        return true;
    });
    for (const ProcessTableEntry &e : entries_)
        if (e.info && e.info->session == starterPid) take(e);
    // A process that left the session is still found below one in it.
    for (size_t next = 0; next < listed.size(); ++next)
        forEachChild(listed[next], [&](const ProcessTableEntry &e) {
            // Each process taken is appended to listed, so the outer loop goes on to its children
            // in turn, down to any depth.
            take(e);
            return true;
        });
    return static_cast<int>(out.size());
}

int ProcessTable::signalIfSame(const string &root, const Child &child, int sig) {
    // Refuses init, and zero or negative values, which name no single process.
    if (child.pid <= 1) return -ESRCH;
    // Opened before the stat file is read. In the other order, the pid could pass to a new process
    // between the check and the open, and the signal would hit that one.
    int fd = pidfdOpen(child.pid);
    if (fd < 0) return -errno;
    // Stands for every way the check can fail: root not opened, no stat text, too few fields, or
    // another pid or start time.
    int rc = -ESRCH;
    int dirFd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    char text[kStatBytes + 1];
    char name[16];
    snprintf(name, sizeof name, "%d", child.pid);
    ssize_t n = dirFd >= 0 ? readStat(dirFd, name, text, kStatBytes) : -1;
    if (dirFd >= 0) close(dirFd);
    if (n > 0) {
        text[n] = '\0';
        _ProcInfo info;
        if (setFieldsFromStat(info, text, static_cast<size_t>(n)) >= kMinFields &&
            info.pid == child.pid && info.starttime == child.starttime)
            rc = pidfdSignal(fd, sig) == 0 ? 0 : -errno;
    }
    // The result is already in rc, so errno may change here.
    close(fd);
    return rc;
}
