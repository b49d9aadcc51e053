/*
 * Measures the host (CPUs, memory, disk, idle time, load, a custom metric) into the fields of the
 * daemon's machine object and writes the marked fields into reports for the managers. A
 * configuration read runs measure, then reset, then initState; polls and reports later refresh
 * parts of this. Changed fields leave marks, which takeReportMarks collects for a round and
 * routeStartdInfo passes on to encode through a thread-local pointer. One machine lock guards the
 * fields, the marks and the run policy. Slow or outside work, such as the custom metric command,
 * is done before the lock is taken where possible, and helpers that take no lock count on their
 * caller holding it.
 */
#include "startd/StartdMachine.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>

#include "runtime/base/Log.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/model/Types.h"
#include "runtime/model/ZqMachineGroupInstance.h"
#include "runtime/process/Process.h"
#include "runtime/stream/ZqStream.h"
#include "startd/MachineActivity.h"
#include "startd/MemorySamples.h"
#include "startd/Startd.h"

// Null except while routeStartdInfo routes this machine on the same thread. Being thread-local, it
// leaves an encode running on another thread with the base class's full encoding.
thread_local const BitVector *StartdMachine::reporting_ = nullptr;

namespace {
constexpr uint64_t kMeasureFlag = 0x20000;
// The fields a machine report may carry: those this daemon measures or
// keeps; a marked field of another kind is the managers' to know.
constexpr ZQ_Specification kReportable[] = {
    ZQ_MachineArchitecture,    ZQ_MachineCustomMetric,   ZQ_MachineDisk,
    ZQ_MachineKeyboardIdle,    ZQ_MachineLoadAverage,    ZQ_MachineTmp,
    ZQ_MachineOpsys,           ZQ_MachineStartdConfigtime, ZQ_MachineStartdRunning,
    ZQ_MachineStartdEnteredstate, ZQ_MachineStartdState, ZQ_MachinePagesPagedIn,
    ZQ_MachinePagesPagedOut,   ZQ_MachinePagesFreed,     ZQ_MachinePagesScanned,
    ZQ_MachineFreeRealMemory,  ZQ_MachineHierarchicalLevelDelay, ZQ_MachineLargePageFree,
    ZQ_MachineStartdMicrosecTime, ZQ_MachineCpus,        ZQ_MachineFeatures,
    ZQ_MachineSpeed,           ZQ_MachineRealMemory,     ZQ_MachineSubnet,
    ZQ_MachineSwapSpace,       ZQ_MachineLargePageSize,  ZQ_MachineLargePageRealMemory,
    ZQ_MachineTotalRealMemory, ZQ_MachineLargePageCount, ZQ_MachineRdmaCount,
    ZQ_MachineAvailableCpus,   ZQ_MachineMcms,           ZQ_MachineSmtState,
    ZQ_MachinePCores,
};
// The standard report set, in the order it is marked.
constexpr int kStandardReportSet[] = {25006, 25012, 25014, 25120, 25029, 25031, 25041, 25035,
                                      25037, 25054, 25118, 25116, 25117, 25119, 25083, 25090,
                                      25149, 25086, 25074, 25087, 25091, 25034, 25003, 25132,
                                      25136, 25150, 25157, 25156, 25164, 25155, 25163};
// A code that is marked but absent from kReportable is passed over without an error, so a new
// field must be added there as well as marked before a report carries it.
bool reportable(int code) {
    return std::find(std::begin(kReportable), std::end(kReportable), code) !=
           std::end(kReportable);
}
}  // namespace

// Marks outside the standard set are lost here, so a caller that still needs them copies them
// first, as takeReportMarks does. It takes no lock itself, because that caller already holds it.
void StartdMachine::setChangebits() {
    resetChangebits();
    markStandardSet();
}

// Only adds marks: whatever is marked already stays. Kept apart from markReportSet, which takes
// the lock, so that setChangebits can use it when the lock is already held.
void StartdMachine::markStandardSet() {
    for (int code : kStandardReportSet) setChangebit(code);
    const string &group = machine_group();
    if (group.empty() || group.c_str()[0] == '+') setChangebit(ZQ_MachineFeatures);
}

void StartdMachine::markReportSet() {
    static const char *const label = "void StartdMachine::markReportSet()";
    lock(label);
    markStandardSet();
    unlock(label);
}

void StartdMachine::displayChangebits() const {
    string text;
    for (int code : changedFields().codes()) {
        const char *name = specification_name(code);
        text += std::strcmp(name, "UNKNOWN") == 0 ? string::format("%d", code) : string(name);
        text += " ";
    }
    dprintfx(3, "%s\n", text.c_str());
}

void StartdMachine::measure(int configTime) {
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    struct utsname u {};
    const bool named = uname(&u) == 0;
    static const char *const label = "void StartdMachine::measure(int)";
    lock(label);
    // The inventory is always evaluated; the count from sysconf is just the fallback for when it
    // found no CPUs. The test for more than 0 matters because sysconf returns -1 on failure, which
    // would otherwise become the machine's CPU count.
    if (!refreshCpus() && cpus > 0) set_cpus(static_cast<int>(cpus));
    if (named) {
        set_architecture(string(u.machine));
        set_opsys(string(u.sysname));
    }
    set_startd_configtime(configTime);
    set_startd_running(1);
    unlock(label);
}

// Writes two elements in a fixed order, group instance first, and gives up with 0 at the first
// that fails. The lock is released between them, so the two parts may show the machine at slightly
// different moments.
int StartdMachine::routeStartdInfo(ZqStream &s, const BitVector &marks) {
    static const char *const label =
        "int StartdMachine::routeStartdInfo(ZqStream&, const BitVector&)";
    // The machine's group instance by its name, with the machine's values
    // as they stand.
    ZqMachineGroupInstance instance;
    if (Startd *d = Startd::theStartd) d->copyMachineGroupInstance(instance);
    instance.level = Startd::kRelease;
    lock(label);
    instance.cpus = get_cpus();
    instance.architecture = architecture();
    instance.opsys = opsys();
    unlock(label);
    // totalram counts units of mem_unit bytes: 4194304 units of 4096 bytes give 16384 MB. Both
    // factors are widened before the multiplication, which could overflow where long has 32 bits.
    // If sysinfo fails, the instance keeps the memory figure it already had.
    struct sysinfo si {};
    if (sysinfo(&si) == 0)
        instance.realMemory =
            static_cast<int64_t>(si.totalram) * static_cast<int64_t>(si.mem_unit) / (1024 * 1024);
    if (!s.route(static_cast<Element *>(&instance))) {
        dprintfx(D::ALWAYS,
                 "SEND_CONTEXT: Failed to buffer ZqMachineGroupInstance portion of machine "
                 "context.\n");
        return 0;
    }
    // The stream is a memory buffer: nobody waits on a peer under the lock.
    lock(label);
    // Set just before routing and cleared straight after, before the unlock. Left set, it would
    // make a later encode on this thread filter by marks that may no longer exist.
    reporting_ = &marks;
    const int routed = s.route(static_cast<Element *>(this));
    reporting_ = nullptr;
    unlock(label);
    if (!routed) dprintfx(D::ALWAYS, "SEND_CONTEXT: Failed to buffer machine context.\n");
    return routed;
}

// Copying the marks and resetting them happen under one hold of the lock. With a gap between the
// two, a field marked by another thread in that gap would be cleared without having been in any
// report.
BitVector StartdMachine::takeReportMarks() {
    static const char *const label = "BitVector StartdMachine::takeReportMarks()";
    lock(label);
    BitVector marks = changedFields();
    setChangebits();
    unlock(label);
    return marks;
}

// Outside a report the base class encodes the whole machine. In a report the name goes first, then
// the marked fields in the order codes() gives them; the first field that cannot be routed ends it
// with 0.
int StartdMachine::encode(ZqStream &s) {
    if (!reporting_) return ZqMachine::encode(s);
    if (!route_variable(s, ZQ_MachineName)) return 0;
    for (int code : reporting_->codes())
        if (reportable(code) && !route_variable(s, static_cast<ZQ_Specification>(code))) return 0;
    // Managers that know the SMT fields get both, each once.
    bool known = false;
    const int version = peerProtocolVersion(&known);
    // A peer on version 139, or one whose version is not known, gets a complete report that ends
    // here; version 140 is the first to go on to the SMT fields.
    if (!known || version <= kLastVersionWithoutSmtFields) return 1;
    // The boot state is not in kReportable, so the loop above cannot have sent it. The SMT state
    // is, so it is added here only when its mark was not set; otherwise it would go out twice.
    return route_variable(s, ZQ_MachineSmtBootState) &&
           (reporting_->test(ZQ_MachineSmtState) || route_variable(s, ZQ_MachineSmtState));
}

StartdMachine *StartdMachine::local(const char *label) {
    Startd *d = Startd::theStartd;
    ZqMachine *m = d ? Machine::find_machine(d->localMachineName(), 1) : nullptr;
    auto *mine = dynamic_cast<StartdMachine *>(m);
    // Null tells the caller there is nothing to release, so the reference to a machine of another
    // type has to be given back here.
    if (m && !mine) m->rel_ref(label);
    return mine;
}

void StartdMachine::lock(const char *label) {
    dprintfx(D::LOCKS, "%s: Attempting to lock Machine %s for write, value = %d\n", label,
             name().c_str(), lock_.value());
    // May block. In the trace, an "Attempting" line with no "Got" line after it under the same
    // label shows a thread still waiting here.
    lock_.p();
    dprintfx(D::LOCKS, "%s : Got Machine write lock, value = %d\n", label, lock_.value());
}

void StartdMachine::unlock(const char *label) {
    dprintfx(D::LOCKS, "%s: Releasing lock on Machine %s , value = %d\n", label, name().c_str(),
             lock_.value());
    lock_.v();
}

void StartdMachine::timeStamp(int t) {
    static const char *const label = "void StartdMachine::timeStamp(int)";
    lock(label);
    set_startd_enteredstate(t);
    unlock(label);
}

void StartdMachine::setAdapters(const std::vector<ZqAdapter *> &adapters) {
    static const char *const label = "void StartdMachine::setAdapters(const std::vector<ZqAdapter*>&)";
    // The list is reset and refilled under one hold of the lock, so nobody else who takes the lock
    // sees it half filled.
    lock(label);
    initAdapters();
    for (ZqAdapter *a : adapters) this->adapters().append(a);
    unlock(label);
}

// The policy must not be null, since the trace below reads it. The order of the moves matters: the
// old policy has to reach previous_ before runPolicy_ is overwritten, or its counts would be gone
// before they could be merged. Pointers obtained from runPolicy() earlier now refer to the
// previous policy and last only as long as that does.
void StartdMachine::setCurrentRunpolicy(std::unique_ptr<ZqRunpolicy> policy) {
    previous_ = std::move(runPolicy_);
    runPolicy_ = std::move(policy);
    dprintfx(0x100000, "%s: The max_starters  are (%d) and the starters in use are (%d).\n",
             "void StartdMachine::setCurrentRunpolicy(ZqRunpolicy*)", runPolicy_->maxStarters,
             runPolicy_->startersInUse);
}

MemorySamples &StartdMachine::samples() const {
    return samples_ ? *samples_ : MemorySamples::instance();
}

// The samples object is borrowed, not owned, so it must outlive its use here; null goes back to
// the shared instance.
void StartdMachine::setMeasurementSources(MemorySamples *samples, const string &utmpPath,
                                          const string &devDir) {
    samples_ = samples;
    utmpPath_ = utmpPath;
    devDir_ = devDir;
}

void StartdMachine::setActivityDevices(const string &first, const string &second) {
    activityDevices_ = {first, second};
}

void StartdMachine::set_free_real_memory(int64_t kb) {
    // 1535 KB leaves a remainder of 511 and gives 1 MB; 1536 KB leaves 512 and gives 2. Testing
    // the remainder, rather than adding 512 first, cannot overflow for very large values.
    const int64_t mb = kb <= 0 ? 0 : kb / 1024 + (kb % 1024 >= 512 ? 1 : 0);
    ZqMachine::set_free_real_memory(mb);
}

// Each new delay weighs half, so older ones fade quickly: with 4 stored, a delay of 2 gives 3, and
// a further delay of 1 gives 2. With nothing stored yet the delay is taken as it is, and a
// negative mean is stored as 0.
void StartdMachine::set_hierarchical_level_delay(double delay) {
    const double stored = hierarchical_level_delay();
    const double mean = stored > 0 ? (delay + stored) * 0.5 : delay;
    ZqMachine::set_hierarchical_level_delay(mean > 0 ? mean : 0.0);
}

// Call it with the lock held and only after read_proc_fs has returned 0, as the callers here do.
// Free memory is passed on in KB, which this class's setter turns into MB.
void StartdMachine::setMemoryFigures() {
    MemorySamples &m = samples();
    set_swap_space(m.calc_free_virt_mem());
    set_pages_paged_in(m.calc_pages_paged_in());
    set_pages_paged_out(m.calc_pages_paged_out());
    set_pages_freed(0);
    set_pages_scanned(0);
    set_free_real_memory(m.calc_free_real_mem());
    set_large_page_free(m.calc_large_page_free());
}

void StartdMachine::reset() {
    static const char *const label = "void StartdMachine::reset()";
    MemorySamples &m = samples();
    lock(label);
    const bool sampled = m.read_proc_fs() == 0;
    const int64_t totalKb = m.calc_total_regular_real_mem();
    // Rounded to the nearest MB, with a total that rounds to 0 replaced by 16: 700 KB gives 1,
    // while 300 KB gives 0 and so 16.
    int64_t realMb = totalKb / 1024 + (totalKb % 1024 >= 512 ? 1 : 0);
    set_real_memory(realMb < 1 ? 16 : realMb);
    // The subnet: the machine's first address without its last part.
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the cast of ai_addr to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    addrinfo *found = nullptr;
    if (getaddrinfo(name().c_str(), nullptr, &hints, &found) == 0 && found) {
        char text[INET_ADDRSTRLEN] = "";
        const auto *in = reinterpret_cast<const sockaddr_in *>(found->ai_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) {
            string subnet(text);
            subnet.strtrunc('.');
            set_subnet(subnet);
        }
        freeaddrinfo(found);
    } else {
        dprintfx(D::ALWAYS, "StartdMachine: Couldn't resolve hostname %s.\n", name().c_str());
    }
    if (custom_metric() == 0) set_custom_metric(1);
    // The idle clock restarts as if the machine had been idle for a day. userIdleTimeAt takes the
    // least of its sources, so a small starting value here would hold down the readings that
    // follow.
    userIdleTime_ = 86400;
    userIdleComputedAt_ = static_cast<int>(time(nullptr));
    // A failed sample keeps the figures of the last good one.
    if (sampled) {
        setMemoryFigures();
        set_large_page_size(m.calc_large_page_size());
        set_large_page_count(m.calc_large_page_count());
        set_large_page_real_memory(m.calc_total_large_page_real_mem());
        const int64_t totalMb = m.calc_total_config_real_mem();
        set_total_real_memory(totalMb < 1 ? 16 : totalMb);
    }
    // Comes after the setters, so that the attributes kept for the policy expressions match the
    // fields just measured.
    keepMeasured();
    unlock(label);
}

// With a maximum of 4, 0 in use gives "Idle", 3 gives "Running", and 4 or more gives "Busy".
// Without a policy both counts are 0, which gives "None".
void StartdMachine::getStateInfo(string &state) const {
    const int max = runPolicy_ ? runPolicy_->maxStarters : 0;
    const int inUse = runPolicy_ ? runPolicy_->startersInUse : 0;
    if (max == 0)
        state = "None";
    else if (inUse <= 0)
        state = "Idle";
    else if (inUse < max)
        state = "Running";
    else
        state = "Busy";
}

void StartdMachine::initState() {
    static const char *const label = "void StartdMachine::initState()";
    lock(label);
    string state;
    getStateInfo(state);
    // The starter table is handed the word after the policy's counts have set it, so the order
    // decides whose answer stands.
    if (Startd *d = Startd::theStartd) d->starterTable().getGlobalStateInfo(state);
    set_startd_state(state);
    dprintfx(kMeasureFlag, "StartdMachine: set state to %s\n", state.c_str());
    set_startd_enteredstate(static_cast<int>(time(nullptr)));
    keepMeasured();
    unlock(label);
}

void StartdMachine::evaluateLoad() {
    static const char *const label = "void StartdMachine::evaluateLoad()";
    Startd *d = Startd::theStartd;
    const string executeDir = d ? d->executeDirectory() : string();
    lock(label);
    // A new sample is read only on the first evaluation or while the state is "Idle". If the read
    // fails, the earlier figures stay.
    if ((firstEvaluation_ || startd_state() == "Idle") && samples().read_proc_fs() == 0)
        setMemoryFigures();
    if (!executeDir.empty()) set_disk(MachineActivity::calcDisk(executeDir.c_str()));
    set_tmp(MachineActivity::calcDisk("/tmp"));
    set_keyboard_idle(userIdleTime());
    set_load_average(MachineActivity::calc_load_avg(StarterTable::procRoot()));
    keepMeasured();
    // Has to follow keepMeasured, since START is evaluated on the attributes kept there. The
    // result is held in a local so that the daemon's poll count is touched after the unlock.
    const bool report = startExpressionChanged();
    firstEvaluation_ = 0;
    unlock(label);
    // The poll this runs in reports; waking the timer again would make a
    // START that cannot be evaluated report without pause.
    if (report && d) d->poll_count = 0;
}

void StartdMachine::memoryRealVirtual() {
    static const char *const label = "void StartdMachine::memoryRealVirtual()";
    lock(label);
    // Unlike evaluateLoad, this samples whatever the state is, and it refreshes just the memory
    // part of the attributes kept for the policy expressions.
    if (samples().read_proc_fs() == 0) {
        setMemoryFigures();
        keepMeasuredMemory();
    }
    unlock(label);
}

void StartdMachine::evaluateConfig() {
    static const char *const label = "void StartdMachine::evaluateConfig()";
    Startd *d = Startd::theStartd;
    if (d) d->starterTable().display_table();
    ZqCluster *c = ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
    const string command = c ? c->stringValue(Kw::CUSTOM_METRIC_COMMAND) : string();
    // The command runs before the lock is taken: it may take its time.
    const int metric = command.empty() ? 0 : forkCustomMetric(command);
    lock(label);
    if (d) set_machine_speed(d->machine_factor);
    string state;
    getStateInfo(state);
    if (d) d->starterTable().getGlobalStateInfo(state);
    set_startd_state(state);
    dprintfx(kMeasureFlag, "%s: set state to %s\n", label, state.c_str());
    // measure stores 1 in this field; once a policy exists, the number of starters in use replaces
    // it.
    if (runPolicy_) set_startd_running(runPolicy_->startersInUse);
    // Without a configured command the metric is left alone, so the 0 standing in for it above is
    // not stored.
    if (!command.empty()) set_custom_metric(metric);
    // The CPU inventory as it stands, its changes marked for this report.
    refreshCpus();
    keepMeasured();
    unlock(label);
}

int StartdMachine::forkCustomMetric(const string &command) {
    static const char *const fn = "static int StartdMachine::forkCustomMetric(char*)";
    std::vector<string> argv;
    // Splits at spaces and tabs only; quotes have no meaning and no shell is involved, so -a "x y"
    // becomes three words. Trailing blanks give a length of 0 and add no word.
    for (const char *p = command.c_str(); *p;) {
        p += strspn(p, " \t");
        const size_t n = strcspn(p, " \t");
        if (n > 0) argv.emplace_back(p, static_cast<int>(n));
        p += n;
    }
    if (argv.empty()) return 1;
    dprintfx(kMeasureFlag, "%s:Forking Custom Metric Process Command =%s\n", fn, command.c_str());
    Process child;
    const int pid = child.spawnv(nullptr, argv[0].c_str(), argv);
    if (pid <= 0) {
        dprintfx(D::ALWAYS, "%s:Cannot spawn new CustomMetric Process Command =%s\n", fn,
                 command.c_str());
        return 1;
    }
    dprintfx(kMeasureFlag, "%s:%s started, pid = %d\n", fn, argv[0].c_str(), pid);
    child.waitForExit(0);
    const int status = child.waitStatus();
    // WEXITSTATUS means something only after a normal exit. A result of 1 can therefore be a
    // failure here or the command's own exit code.
    if (!WIFEXITED(status)) return 1;
    dprintfx(kMeasureFlag, "%s:Setting Custom Metric Value to %d \n", fn, WEXITSTATUS(status));
    return WEXITSTATUS(status);
}

int StartdMachine::userIdleTime() { return userIdleTimeAt(static_cast<int>(time(nullptr))); }

// Suppose 100 seconds were stored at time 1000, and at 1060 the terminals say 30 and the last X
// event was at 1020: the least of 30, 40 and 160 is 30. At 1070, with terminals at 500, the
// carried value 40 wins, so an active terminal that disappears does not make the idle time jump.
// No lock is taken here; evaluateLoad calls it with the lock held.
int StartdMachine::userIdleTimeAt(int now) {
    string utmp = utmpPath_;
    if (utmp.empty()) {
        ZqCluster *c = ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
        utmp = c ? c->stringValue(Kw::UTMP_FILE) : string();
        if (utmp.empty()) utmp = "/var/run/utmp";
    }
    const int terminals = MachineActivity::terminalsIdleTime(utmp, devDir_, activityDevices_, now);
    // The stored idle time and its timestamp stay untouched, so the next usable reading carries on
    // from the last one.
    if (terminals < 0) return INT_MAX;
    const long long carried =
        static_cast<long long>(userIdleTime_) + (static_cast<long long>(now) - userIdleComputedAt_);
    const long long sinceX = static_cast<long long>(now) - lastXEventTime_;
    const long long idle = std::min({static_cast<long long>(terminals), sinceX, carried});
    // The sums are made in long long because a large stored time plus the elapsed seconds can
    // exceed an int. An X event stamped later than now gives a negative age, which becomes 0.
    userIdleTime_ = static_cast<int>(std::clamp<long long>(idle, 0, INT_MAX));
    userIdleComputedAt_ = now;
    dprintfx(kMeasureFlag, "User Idle Time is %d seconds\n", userIdleTime_);
    return userIdleTime_;
}

void StartdMachine::xEventAt(int t) {
    static const char *const label = "void StartdMachine::xEventAt(int)";
    lock(label);
    lastXEventTime_ = t;
    unlock(label);
}

void StartdMachine::drain_class(const std::vector<string> &classes) {
    dprintfx(D::ALWAYS, "Got DRAIN_CLASS command.\n");
    markClasses(classes, true);
}

void StartdMachine::resume_class(const std::vector<string> &classes) {
    dprintfx(D::ALWAYS, "Got RESUMECLASS command.\n");
    markClasses(classes, false);
}

void StartdMachine::markClasses(const std::vector<string> &classes, bool drain) {
    static const char *const label = "void StartdMachine::markClasses(const std::vector<string>&, bool)";
    // An empty list changes nothing, not even the report marks, and front() below relies on this
    // check.
    if (classes.empty()) return;
    lock(label);
    auto mark = [drain](ZqRunclass &c) {
        if (drain)
            c.flags |= ZqRunclass::DRAINED;
        else
            c.flags &= ~ZqRunclass::DRAINED;
    };
    if (runPolicy_) {
        // The word counts only in first place, and the names after it are then ignored; further
        // down the list it is looked up like any class name.
        if (classes.front() == "allclasses") {
            for (const auto &c : runPolicy_->classes) mark(*c);
        } else {
            for (const string &name : classes)
                if (ZqRunclass *c = runPolicy_->get_runclass(name)) mark(*c);
        }
        dprintfx(0x100000, "%s: The max_starters  are (%d) and the starters in use are (%d).\n",
                 label, runPolicy_->maxStarters, runPolicy_->startersInUse);
    }
    // Reached even when there is no policy or no name matched, so such a command still marks the
    // run classes and refreshes the configuration time.
    setChangebit(kRunClassesChanged);
    // Seconds and microseconds come from one reading of the clock, so the two fields belong to the
    // same moment.
    timeval now{};
    gettimeofday(&now, nullptr);
    set_startd_configtime(static_cast<int>(now.tv_sec));
    set_startd_microsec_time(static_cast<int>(now.tv_usec));
    unlock(label);
}
