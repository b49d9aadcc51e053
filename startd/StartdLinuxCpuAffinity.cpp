/*
 * Shares out CPUs, or whole processor packages, among the steps' starters so that each pinned
 * starter has a table entry of its own. A step first reserves through reserveCpu, which builds the
 * table when there is none; setAffinity or recoverCpu later turns the reservation into an entry
 * held by the starter's pid, and clearAffinity or releaseCpu gives it back. availableCount_ is the
 * number of free entries minus the reservations still pending, and is negative while there is no
 * table to reserve from. tableLock guards the table, the count and the reservations, and is not
 * held while a starter's own mask is read or set.
 */
#include "startd/StartdLinuxCpuAffinity.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/base/Log.h"

namespace {
// The other two values contain this bit and one more each, 0x20000 and 0x2. This one also decides,
// through logWants, whether the table is printed at all.
constexpr uint64_t kAffinity = 0x4000000000ULL;
constexpr uint64_t kAffinityOrGeneral = 0x4000020000ULL;
constexpr uint64_t kAffinityBare = 0x4000000002ULL;

// A local cpu_set_t starts with undefined bits, so it is cleared first. The empty mask also serves
// as the answer "no CPU" in the functions below.
cpu_set_t emptyMask() {
    cpu_set_t m;
    CPU_ZERO(&m);
    return m;
}

// cpu must lie within 0 .. CPU_SETSIZE - 1; the loop in initAffinityTable keeps to that range.
cpu_set_t oneCpu(int cpu) {
    cpu_set_t m = emptyMask();
    CPU_SET(cpu, &m);
    return m;
}

// True for the modes in which starters are bound to an entry; with None the table gives out
// nothing.
bool pinned(StartdLinuxCpuAffinity::Mode mode) {
    return mode == StartdLinuxCpuAffinity::Mode::Physical ||
           mode == StartdLinuxCpuAffinity::Mode::Logical;
}
}  // namespace

// Pid 0 means the calling thread. err is written only on failure, so a caller must not read it
// after a true answer.
bool StartdLinuxCpuAffinity::Probe::ownMask(cpu_set_t &mask, int &err) {
    if (sched_getaffinity(0, sizeof mask, &mask) == 0) return true;
    err = errno;
    return false;
}

// Moves the calling thread alone; the daemon's other threads keep their masks.
bool StartdLinuxCpuAffinity::Probe::pinSelf(const cpu_set_t &mask, int &err) {
    if (sched_setaffinity(0, sizeof mask, &mask) == 0) return true;
    err = errno;
    return false;
}

// The answer is for the CPU the thread is running on, so pinSelf has to come first.
int StartdLinuxCpuAffinity::Probe::packageId() { return discoverPhysicalCpu(); }

// The mode is kept as a function and asked again at each use, so the table follows a configuration
// that changes while the daemon runs.
StartdLinuxCpuAffinity::StartdLinuxCpuAffinity(std::function<Mode()> mode,
                                               std::unique_ptr<Probe> probe)
    : mode_(std::move(mode)), probe_(std::move(probe)) {}

// The state in the first message is read before the lock is held and may have changed by the time
// p() returns; it is there for tracing only.
void StartdLinuxCpuAffinity::lockWrite(const char *label) {
    dprintfx(D::LOCKS, "LOCK: (%s) Attempting to lock %s for write.  Current state is %s, %d shared locks\n",
             label, "cpu affinity table", tableLock.state(), tableLock.sharedCount());
    tableLock.p();
    dprintfx(D::LOCKS, "%s : Got %s write lock.  state = %s, %d shared locks\n", label,
             "cpu affinity table", tableLock.state(), tableLock.sharedCount());
}

// Takes the shared hold, under which several readers may look at the table together; the caller
// must not change it.
void StartdLinuxCpuAffinity::lockRead(const char *label) {
    dprintfx(D::LOCKS, "LOCK: (%s) Attempting to lock %s for read.  Current state is %s, %d shared locks\n",
             label, "cpu affinity table", tableLock.state(), tableLock.sharedCount());
    tableLock.pr();
    dprintfx(D::LOCKS, "%s : Got %s read lock.  state = %s, %d shared locks\n", label,
             "cpu affinity table", tableLock.state(), tableLock.sharedCount());
}

// Ends either kind of hold. The message is written first, so it shows the state with the lock
// still held.
void StartdLinuxCpuAffinity::unlock(const char *label) {
    dprintfx(D::LOCKS, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", label,
             "cpu affinity table", tableLock.state(), tableLock.sharedCount());
    tableLock.v();
}

// Takes no lock itself; reserveCpu calls it under the write lock. The result is the number of
// entries, or -1 when the table could not be built.
int StartdLinuxCpuAffinity::initialize() {
    static const char *const label = "int StartdLinuxCpuAffinity::initialize()";
    // A provisional count: printCpuMask uses it for the width of the masks logged while the table
    // is being built. The next line replaces it with the number of entries.
    cpuCount_ = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    cpuCount_ = initAffinityTable();
    dprintfx(kAffinityOrGeneral, "%s: Total Cpu Count is %d.\n", label, cpuCount_);
    // Without pinning the count stays at -1, so a later reserveCpu builds again and notices when
    // the mode has changed.
    availableCount_ = pinned(mode_()) ? cpuCount_ : -1;
    dprintfx(kAffinity, "%s: Available Cpu Count is %d.\n", label, availableCount_);
    return cpuCount_;
}

// Pins the calling thread to each permitted CPU in turn, reads the package number there, then
// restores the old mask. On failure the table is left empty and the answer is -1.
int StartdLinuxCpuAffinity::initAffinityTable() {
    static const char *const label = "int StartdLinuxCpuAffinity::initAffinityTable()";
    cpu_set_t saved;
    int err = 0;
    // Without the old mask the thread could not be put back after the probing, so the daemon ends
    // here.
    if (!probe_->ownMask(saved, err)) {
        dprintfx(D::ALWAYS, "%s: sched_getaffinity() failed with errno: %d\n", label, err);
        std::exit(-1);
    }
    cpuTable.clear();
    highestCpu_ = 0;
    // The CPUs this daemon may run on: online ones, within its cpuset, with
    // whatever gaps their numbering has.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &saved)) continue;
        const cpu_set_t only = oneCpu(cpu);
        // A successful call leaves the thread running on that CPU, which is what makes the package
        // number below belong to it.
        if (!probe_->pinSelf(only, err)) {
            dprintfx(D::ALWAYS, "%s: sched_setaffinity() failed with errno: %d\n", label, err);
            // Puts the old mask back before giving up, so the thread is not left on the last CPU
            // probed.
            probe_->pinSelf(saved, err);
            cpuTable.clear();
            return -1;
        }
        _cpu_map entry;
        entry.lcpu = cpu;
        entry.mask = only;
        entry.pcpu = probe_->packageId();
        cpuTable.push_back(entry);
        highestCpu_ = cpu;
        dprintfx(kAffinityOrGeneral,
                 "%s: Inserting entry into Affinity Table with lcpu=%d, pcpu=%d, pid=%d, mask=%s\n",
                 label, entry.lcpu, entry.pcpu, entry.pid, printCpuMask(entry.mask).c_str());
    }
    // Threads and processes started from this thread inherit its mask, so a table is not used if
    // the old mask cannot be restored.
    if (!probe_->pinSelf(saved, err)) {
        dprintfx(D::ALWAYS, "%s: sched_setaffinity() failed with errno: %d\n", label, err);
        cpuTable.clear();
        return -1;
    }
    // Outside Physical mode each CPU is its own entry. Physical mode merges them by package: CPUs
    // 0 to 3 in packages 0, 0, 1, 1 become two entries, lcpu 0 with mask {0,1} and lcpu 2 with
    // mask {2,3}, and the answer is 2 instead of 4.
    if (mode_() != Mode::Physical) return static_cast<int>(cpuTable.size());
    std::vector<_cpu_map> packages;
    for (const _cpu_map &e : cpuTable) {
        // A CPU of unknown package cannot be grouped, so the whole table is given up.
        if (e.pcpu < 0) {
            cpuTable.clear();
            availableCount_ = -1;
            return -1;
        }
        bool joined = false;
        for (_cpu_map &p : packages)
            if (p.pcpu == e.pcpu) {
                CPU_SET(e.lcpu, &p.mask);
                joined = true;
                break;
            }
        if (!joined) packages.push_back(e);
    }
    cpuTable = std::move(packages);
    return static_cast<int>(cpuTable.size());
}

// Promises an entry without choosing which one; setAffinity picks it when the starter's pid is
// known. With 4 entries free the answers run 3, 2, 1, 0 and then -1, so 0 is still a success and
// only a negative answer means that nothing was reserved.
int StartdLinuxCpuAffinity::reserveCpu(const char *step) {
    static const char *const label = "int StartdLinuxCpuAffinity::reserveCpu(const char*)";
    lockWrite(label);
    const bool built = availableCount_ < 0;
    if (built) initialize();
    int answer = -1;
    if (availableCount_ > 0) {
        answer = --availableCount_;
        // Counted per step name, so a step reserving twice has two to use or give back.
        ++pending_[step];
    }
    unlock(label);
    // Printed after the unlock because showAffinityTable takes the read lock itself.
    if (built) showAffinityTable(label);
    if (answer >= 0)
        dprintfx(kAffinity,
                 "%s: CPU reserved for step %s. Available cpu count after reservation is %d\n",
                 label, step, answer);
    return answer;
}

// Uses up one reservation of the step and says whether there was one. The caller holds the write
// lock and settles availableCount_ itself, because a reservation turned into an entry leaves the
// count alone while one given back raises it.
bool StartdLinuxCpuAffinity::takePending(const char *step) {
    auto it = pending_.find(step);
    if (it == pending_.end()) return false;
    if (--it->second == 0) pending_.erase(it);
    return true;
}

// Takes up a starter that is already running and pinned: its present mask is matched against the
// free entries. The match must be exact, so in Physical mode the mask has to cover the whole
// package. A mask that could not be read is empty and matches no entry.
int StartdLinuxCpuAffinity::recoverCpu(const char *step, int pid) {
    static const char *const label = "int StartdLinuxCpuAffinity::recoverCpu(const char*, int)";
    const cpu_set_t mask = getAffinity(step, pid);
    lockWrite(label);
    const bool reserved = takePending(step);
    _cpu_map *held = nullptr;
    for (_cpu_map &e : cpuTable)
        if ((reserved || availableCount_ > 0) && e.pid == 0 && CPU_EQUAL(&e.mask, &mask)) {
            held = &e;
            break;
        }
    if (held) {
        held->pid = pid;
        // A starter pinned without a reservation takes a free entry.
        if (!reserved) --availableCount_;
    } else if (reserved) {
        // It holds no entry: its reservation would never come back.
        ++availableCount_;
    }
    const int answer = availableCount_;
    unlock(label);
    showAffinityTable(label);
    return answer;
}

// Marks the first free entry, pid 0, as held and returns its mask, or the empty mask when all are
// held. The caller has the write lock and adjusts the count.
cpu_set_t StartdLinuxCpuAffinity::findNextAvailableCpu(int pid) {
    for (_cpu_map &e : cpuTable)
        if (e.pid == 0) {
            e.pid = pid;
            return e.mask;
        }
    return emptyMask();
}

void StartdLinuxCpuAffinity::setAffinity(const char *step, int pid) {
    static const char *const label = "void StartdLinuxCpuAffinity::setAffinity(const char*, int)";
    if (!pinned(mode_())) return;
    lockWrite(label);
    if (availableCount_ < 0) {
        // No table: the step was accepted before the mode asked for one.
        const int count = availableCount_;
        unlock(label);
        dprintfx(kAffinity,
                 "%s: No available cpu to set affinity for %s, pid %d. Current available Cpu count "
                 "is %d\n",
                 label, step, pid, count);
        return;
    }
    const bool reserved = takePending(step);
    // Without a reservation only an entry no reservation counts on is taken.
    cpu_set_t mask = emptyMask();
    // With a reservation the count already went down in reserveCpu, so only an unreserved starter
    // lowers it here. Given 2 free entries and 2 pending reservations the count is 0, and a
    // starter without a reservation gets none.
    if (reserved || availableCount_ > 0) {
        mask = findNextAvailableCpu(pid);
        if (!reserved && CPU_COUNT(&mask) > 0) --availableCount_;
    }
    unlock(label);
    dprintfx(kAffinityOrGeneral, "%s: Setting affinity using the mask %s\n", label,
             printCpuMask(mask).c_str());
    // An empty mask or a pid that is not positive is refused before the system call, since pid 0
    // would pin the daemon's own thread.
    if (pid <= 0 || CPU_COUNT(&mask) == 0 || sched_setaffinity(pid, sizeof mask, &mask) != 0) {
        const int err = CPU_COUNT(&mask) == 0 || pid <= 0 ? EINVAL : errno;
        dprintfx(D::ALWAYS, "%s: errno: %d for %s, pid %d\n", label, err, step, pid);
        // The starter runs unpinned: the entry is free again and the
        // reservation goes back.
        lockWrite(label);
        // The entry is searched for again by pid because the lock was free during the system call:
        // if clearAffinity released it meanwhile, it is not counted twice.
        for (_cpu_map &e : cpuTable)
            if (pid > 0 && e.pid == pid) {
                e.pid = 0;
                ++availableCount_;
                break;
            }
        // The reservation was used up but no entry was found for it, so the loop above had nothing
        // to return.
        if (reserved && CPU_COUNT(&mask) == 0) ++availableCount_;
        unlock(label);
        return;
    }
    // Reading the mask back costs a system call and serves only the log, so it is skipped when
    // nobody wants the message.
    if (logWants(kAffinity)) {
        const cpu_set_t now = getAffinity(step, pid);
        dprintfx(kAffinity, "%s: CPU affinity set for %s, pid %d; Current mask is %s\n", label,
                 step, pid, printCpuMask(now).c_str());
        showAffinityTable(label);
    }
}

// Frees the entry the pid holds and any reservation the step still has. The two are counted
// separately, since setAffinity uses up the reservation when it assigns an entry. The step name
// "UNSPEC" never gives a reservation back.
void StartdLinuxCpuAffinity::clearAffinity(const char *step, int pid) {
    static const char *const label = "void StartdLinuxCpuAffinity::clearAffinity(const char*, int)";
    lockWrite(label);
    bool freed = false;
    for (_cpu_map &e : cpuTable)
        if (pid > 0 && e.pid == pid) {
            e.pid = 0;
            ++availableCount_;
            freed = true;
            break;
        }
    // A step leaving before its starter was pinned gives its reservation back.
    const bool gaveBack = std::strcmp(step, "UNSPEC") != 0 && takePending(step);
    if (gaveBack) ++availableCount_;
    unlock(label);
    if (freed) dprintfx(kAffinity, "%s: CPU affinity cleared for %s, pid %d\n", label, step, pid);
    if (freed || gaveBack) showAffinityTable(label);
}

// For a step that ends before it has a starter to pin. Without a reservation the count stays as it
// is and is simply returned.
int StartdLinuxCpuAffinity::releaseCpu(const char *step) {
    static const char *const label = "int StartdLinuxCpuAffinity::releaseCpu(const char*)";
    lockWrite(label);
    if (takePending(step)) ++availableCount_;
    const int answer = availableCount_;
    unlock(label);
    dprintfx(kAffinity,
             "%s: CPU reserved for step %s has been released. Available CPU count is %d after "
             "release.\n",
             label, step, answer);
    return answer;
}

// The callers here release their own hold before calling, as the read lock is taken inside.
void StartdLinuxCpuAffinity::showAffinityTable(const char *title) {
    if (!logWants(kAffinity)) return;
    dprintfx(kAffinity, "%s: Current Linux Cpu Affinity Table:\n", title);
    dprintfx(kAffinityBare, " LCPU      PCPU      PID       MASK\n");
    dprintfx(kAffinityBare, "======    ======    ======    ======\n");
    lockRead("void StartdLinuxCpuAffinity::showAffinityTable(const char*)");
    for (const _cpu_map &e : cpuTable)
        dprintfx(kAffinityBare, "%6d    %6d    %6d    %s\n", e.lcpu, e.pcpu, e.pid,
                 printCpuMask(e.mask).c_str());
    unlock("void StartdLinuxCpuAffinity::showAffinityTable(const char*)");
}

// Asks the kernel, not the table, so it shows what is really in force. A pid that is not positive
// is reported as ESRCH, because 0 would give the calling thread's mask.
cpu_set_t StartdLinuxCpuAffinity::getAffinity(const char *step, int pid) {
    cpu_set_t mask = emptyMask();
    if (pid > 0 && sched_getaffinity(pid, sizeof mask, &mask) == 0) return mask;
    dprintfx(D::ALWAYS, "%s: sched_getaffinity() failed with errno: %d for %s, pid %d\n",
             "cpu_set_t StartdLinuxCpuAffinity::getAffinity(const char*, int)",
             pid > 0 ? errno : ESRCH, step, pid);
    return emptyMask();
}

// The highest CPU number comes first. With highestCpu_ 3 and cpuCount_ 4, a mask of CPU 1 alone
// prints as "00010". Taking the larger of the two keeps high CPUs visible when the numbering has
// gaps.
std::string StartdLinuxCpuAffinity::printCpuMask(const cpu_set_t &mask) const {
    int top = highestCpu_ > cpuCount_ ? highestCpu_ : cpuCount_;
    if (top >= CPU_SETSIZE) top = CPU_SETSIZE - 1;
    std::string text;
    for (int cpu = top; cpu >= 0; --cpu) text += CPU_ISSET(cpu, &mask) ? '1' : '0';
    return text;
}

// The number of table entries after initialize: packages in Physical mode, otherwise CPUs, and -1
// after a failed build.
int StartdLinuxCpuAffinity::cpuCount() {
    lockRead("int StartdLinuxCpuAffinity::cpuCount()");
    const int n = cpuCount_;
    unlock("int StartdLinuxCpuAffinity::cpuCount()");
    return n;
}

int StartdLinuxCpuAffinity::availableCount() {
    lockRead("int StartdLinuxCpuAffinity::availableCount()");
    const int n = availableCount_;
    unlock("int StartdLinuxCpuAffinity::availableCount()");
    return n;
}

// Returns a copy, so the caller can go through it after the lock is released.
std::vector<StartdLinuxCpuAffinity::_cpu_map> StartdLinuxCpuAffinity::entries() {
    lockRead("std::vector<_cpu_map> StartdLinuxCpuAffinity::entries()");
    std::vector<_cpu_map> copy = cpuTable;
    unlock("std::vector<_cpu_map> StartdLinuxCpuAffinity::entries()");
    return copy;
}

// The entry's mask as the table has it, empty when the pid holds none. The test for a positive pid
// keeps 0 from matching the free entries.
cpu_set_t StartdLinuxCpuAffinity::maskOf(int pid) {
    cpu_set_t mask = emptyMask();
    lockRead("cpu_set_t StartdLinuxCpuAffinity::maskOf(int)");
    for (const _cpu_map &e : cpuTable)
        if (pid > 0 && e.pid == pid) mask = e.mask;
    unlock("cpu_set_t StartdLinuxCpuAffinity::maskOf(int)");
    return mask;
}
