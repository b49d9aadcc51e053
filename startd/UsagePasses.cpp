// The usage passes: the process table walked, each step's starter found in
// it and the usage of its process tree recorded in the step's dispatch
// usage; the periodic totals sent to the job-queue daemon; the leftovers
// of a starter that ended.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "runtime/base/Log.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/model/DispatchUsage.h"
#include "runtime/model/Job.h"
#include "runtime/model/Status.h"
#include "runtime/process/Routes.h"
#include "runtime/net/RouteFlag.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/StarterTable.h"
#include "startd/commands/StatusOutbound.h"

namespace {
constexpr uint64_t kJobFlow = 0x100000;
constexpr int64_t kJobAccounting = 0x1;
// Walks over the processes a starter left, 10 ms apart.
constexpr int kLeftoverRounds = 200;

// Without a daemon object the factor is 1.0, so usage collected then is passed on unscaled.
float speedFactor() {
    return Startd::theStartd ? Startd::theStartd->machine_factor : 1.0f;
}

// Compares user time alone; system time plays no part. Seconds decide first and microseconds break
// a tie, so 5.200000 is above 5.100000. Equal times are not above each other, which makes the
// callers keep the record already in place.
bool userTimeAbove(const Rusage &a, const Rusage &b) {
    const timeval &x = a.ru.ru_utime;
    const timeval &y = b.ru.ru_utime;
    return x.tv_sec > y.tv_sec || (x.tv_sec == y.tv_sec && x.tv_usec > y.tv_usec);
}

// Gives back the references taken by stepsWithReferences, under the same label. The vector is
// emptied so that no pointer is left in it once its reference is gone.
void releaseAll(std::vector<StartdStep *> &steps, const char *label) {
    for (StartdStep *s : steps) StartdStep::rel_ref(s, label);
    steps.clear();
}
}  // namespace

// A missing configuration, a missing cluster and an empty PROC_ROOT value all lead to /proc.
string StarterTable::procRoot() {
    ZqCluster *c = ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
    string root = c ? c->stringValue(Kw::PROC_ROOT) : string();
    return root.empty() ? string("/proc") : root;
}

// Tests one bit of the ACCT value, so 1 and 3 switch accounting on while 0 and 2 do not. Without a
// cluster configuration it counts as off.
bool StarterTable::jobAccountingOn() {
    ZqCluster *c = ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
    return c && (c->intValue(Kw::ACCT) & kJobAccounting) != 0;
}

// Records usage for the steps whose starter shows up in a single fresh walk of the process table.
// Returns -1 only when the walk fails; 0 does not mean that a step was matched. The process table
// lock is taken before the step lock, here and in the overload for one step, and new code needs to
// keep that order. Both return paths must give back the step references.
int StarterTable::calc_job_usage(int event, const char *label) {
    static const char *const ref = "int StarterTable::calc_job_usage(int, const char*)";
    std::vector<StartdStep *> steps = stepsWithReferences(ref);
    SemaphoreWriteGuard tableGuard(processTable.lock());
    if (!processTable.walk_tree(procRoot())) {
        dprintfx(D::ALWAYS,
                 "STARTD: Unable to obtain resource usage for starters children in "
                 "walk_tree().\n");
        releaseAll(steps, ref);
        return -1;
    }
    // Each step by its starter's pid; a pid no entry has leaves the step
    // as it is, and no process is taken by two steps.
    std::vector<std::pair<int, StartdStep *>> byStarter;
    // A pid of 0 or below means there is no starter to look for. The pid is read here without the
    // step lock, which is why it is compared again under that lock further down.
    for (StartdStep *s : steps)
        if (s->starterPid() > 0) byStarter.emplace_back(s->starterPid(), s);
    // The binary search below needs this order, which also puts steps with the same pid next to
    // each other.
    std::sort(byStarter.begin(), byStarter.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const ProcessTableEntry &entry : processTable.entries()) {
        auto it = std::lower_bound(byStarter.begin(), byStarter.end(), entry.pid,
                                   [](const auto &p, int pid) { return p.first < pid; });
        // Goes over the steps listed under this pid until one accepts the entry. With (300, A) and
        // (300, B), the entry for 300 is recorded in A and the break leaves B alone; if A's pid
        // has changed since the list was built, A is passed over and B gets the entry.
        for (; it != byStarter.end() && it->first == entry.pid; ++it) {
            StartdStep *s = it->second;
            SemaphoreWriteGuard stepGuard(s->stepLock());
            if ((s->startdFlags() & StartdStep::SF_USAGE_SEEN) || s->starterPid() != entry.pid)
                continue;
            s->calc_job_usage(event, label, entry, processTable);
            s->addStartdFlags(StartdStep::SF_USAGE_SEEN);
            break;
        }
    }
    // The mark is valid for one pass only. If it stayed set, the next pass would skip the steps
    // recorded in this one.
    for (StartdStep *s : steps) {
        SemaphoreWriteGuard stepGuard(s->stepLock());
        s->setStartdFlags(s->startdFlags() & ~StartdStep::SF_USAGE_SEEN);
    }
    releaseAll(steps, ref);
    return 0;
}

// Works like the pass over the whole table, but for one step the caller already holds, so no
// references or marks are needed. It also returns 0 when the starter has no entry, and the step's
// recorded usage then stays as it was.
int StarterTable::calc_job_usage(StartdStep *step, int event, const char *label) {
    SemaphoreWriteGuard tableGuard(processTable.lock());
    if (!processTable.walk_tree(procRoot())) {
        dprintfx(D::ALWAYS,
                 "STARTD: Unable to obtain resource usage for starters children in "
                 "walk_tree().\n");
        return -1;
    }
    SemaphoreWriteGuard stepGuard(step->stepLock());
    // The entry counts only for a real starter pid; an entry found for pid 0 is ignored.
    if (const ProcessTableEntry *entry = processTable.find(step->starterPid());
        entry && step->starterPid() > 0)
        step->calc_job_usage(event, label, *entry, processTable);
    return 0;
}

// Checks for steps and for accounting first, so that the process table is not walked for nothing.
// The label travels down to the step's dispatch usage; an accounting event passes its event name
// here.
void StarterTable::job_usage(int event, const char *label) {
    if (count() < 1 || !jobAccountingOn()) return;
    if (calc_job_usage(event, label) == -1)
        dprintfx(D::ALWAYS, "STARTD: Unable to obtain resource usage for starters children.\n");
}

// The process table lock is held through all rounds, the pauses included, so usage passes wait
// until this returns. With 200 rounds and 10 ms between them that is about two seconds of pauses
// at most, plus the time of the walks.
void StarterTable::kill_leftovers(int starterPid) {
    const string root = procRoot();
    std::vector<ProcessTable::Child> found;
    SemaphoreWriteGuard tableGuard(processTable.lock());
    // Walked afresh: the starter's children are no longer its children
    // once it has ended, and may have started others since any pass. A
    // process forked while its parent was being killed shows at the next
    // walk, so the walks go on until one finds nothing left alive.
    for (int round = 0; round < kLeftoverRounds; ++round) {
        if (!processTable.walk_tree(root)) {
            dprintfx(D::ALWAYS, "STARTD: Unable to find the processes starter %d left behind.\n",
                     starterPid);
            return;
        }
        processTable.get_leftover_pids(starterPid, found);
        if (round == 0)
            dprintfx(kJobFlow, "Found %d child processes of the starter %d\n",
                     static_cast<int>(found.size()), starterPid);
        // The ordinary way out: one round finds and signals, say, three processes, and a later
        // walk that finds none ends the work.
        if (found.empty()) return;
        for (const ProcessTable::Child &child : found) {
            if (round == 0) dprintfx(kJobFlow, "Sending SIGKILL to %d\n", child.pid);
            ProcessTable::signalIfSame(root, child, SIGKILL);
        }
        // Gives the signalled processes time to disappear before the next walk looks for them.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Reached only when each of the 200 walks still found something. The count comes from the last
    // walk, made before the last signals and pause, so some of those processes may be gone by now.
    dprintfx(D::ALWAYS, "STARTD: %d processes left by starter %d are still alive.\n",
             static_cast<int>(found.size()), starterPid);
}

// Both passes call this with the process table lock and the step lock held. A step ordered to
// vacate keeps the usage it has, and so does a step without a machine status or dispatch usage.
// The starter's own usage and that of its job are collected separately and go into the dispatch
// usage together.
void StartdStep::calc_job_usage(int event, const char *label, const ProcessTableEntry &starter,
                                const ProcessTable &table) {
    if (startdFlags() & SF_VACATE_ORDERED) return;
    DispatchUsage *usage = machineStatus_ ? machineStatus_->dispatchUsage() : nullptr;
    if (!usage) return;
    dprintfx(kJobFlow, "STARTD: collecting job usage for %s\n", id().c_str());
    Rusage starterUsage, jobUsage;
    table.collect_job_usage(starter, starterUsage, jobUsage, speedFactor());
    const auto &st = starterUsage.ru;
    const auto &jb = jobUsage.ru;
    dprintfx(0x8020000000ULL,
             "STARTD: cpu usage after scaling for %s (PID=%d)\n starter stime = %ld.%06ld, "
             "utime = %ld.%06ld\n job stime = %ld.%06ld, utime = %ld.%06ld\n",
             id().c_str(), starter.pid, static_cast<long>(st.ru_stime.tv_sec),
             static_cast<long>(st.ru_stime.tv_usec), static_cast<long>(st.ru_utime.tv_sec),
             static_cast<long>(st.ru_utime.tv_usec), static_cast<long>(jb.ru_stime.tv_sec),
             static_cast<long>(jb.ru_stime.tv_usec), static_cast<long>(jb.ru_utime.tv_sec),
             static_cast<long>(jb.ru_utime.tv_usec));
    // A null label is recorded as an empty string.
    usage->update_usage(event, string(label ? label : ""), &starterUsage, &jobUsage);
}

// Sets a copy of the current figures aside for set_best_usage, replacing an earlier copy. The
// job's usage goes first in the pair and the starter's second, the order in which it is read back.
// Having nothing to save also returns 0.
int StartdStep::save_usage() {
    DispatchUsage *usage = machineStatus_ ? machineStatus_->dispatchUsage() : nullptr;
    if (!usage) return 0;
    savedUsage_ = std::make_unique<std::pair<Rusage, Rusage>>(usage->jobUsage,
                                                              usage->starterUsage);
    return 0;
}

// Leaves in the dispatch usage whichever of three records has the highest job user time: the
// current one, the saved one or stepRusage. With 10 s current, 12 s saved and 11 s in stepRusage,
// the saved record replaces the current one and then beats stepRusage, so 12 s stays. Job and
// starter figures are replaced together, so they come from the same record.
void StartdStep::set_best_usage() {
    DispatchUsage *usage = machineStatus_ ? machineStatus_->dispatchUsage() : nullptr;
    if (!usage) return;
    if (savedUsage_ && userTimeAbove(savedUsage_->first, usage->jobUsage)) {
        usage->jobUsage = savedUsage_->first;
        usage->starterUsage = savedUsage_->second;
    }
    // Compared with the winner of the test above, not with the figures the method started from.
    if (userTimeAbove(stepRusage, usage->jobUsage)) {
        usage->jobUsage = stepRusage;
        usage->starterUsage = starterRusage;
    }
}

// Writes the usage file first, whichever way the totals then travel, and a failed write is logged
// without stopping the sending. A terminated step does neither.
void StartdStep::send_acct_totals() {
    if (isTerminated()) return;
    Status *s = machineStatus_;
    DispatchUsage *usage = s ? s->dispatchUsage() : nullptr;
    if (usageFile_ && usage && usageFile_->fileWrite(*usage) != UsageFile::OK)
        dprintfx(D::ALWAYS, "ACCT_UPDATE: Step %s cannot write its usage file %s.\n", id().c_str(),
                 usageFile_->path().c_str());
    // A step in a tree passes its status to updateHierarchicalAcct and queues no command to the
    // schedd from here. The ChildrenStatus hold lasts for that call.
    if (inTree()) {
        if (!s) return;
        Hold children(*this, Lock::ChildrenStatus, "void StartdStep::send_acct_totals()");
        updateHierarchicalAcct(*s);
        return;
    }
    // No job and a job without a schedd host both end up as an empty host, for which nothing can
    // be queued.
    const string host = job() ? job()->scheddHost() : string();
    if (host.empty()) {
        dprintfx(D::ALWAYS, "ACCT_UPDATE: Job %s unable to queue status file to %s.\n",
                 id().c_str(), host.c_str());
        return;
    }
    auto *acct = new AcctUpdateCommand(this);
    acct->setRouteSource(ZQ_ROUTE_STARTD);
    acct->setRouteTarget(ZQ_ROUTE_SCHEDD);
    if (!Routes::queueToDaemon(host, ZQ_ROUTE_SCHEDD, acct))
        dprintfx(D::ALWAYS, "ACCT_UPDATE: Job %s unable to queue status file to %s.\n",
                 id().c_str(), host.c_str());
}

// Locks one step at a time, for reading, and passes over steps without a starter. The references
// keep the list's steps usable while the loop moves from one lock to the next.
void StarterTable::send_acct_totals() {
    static const char *const ref = "void StarterTable::send_acct_totals()";
    std::vector<StartdStep *> steps = stepsWithReferences(ref);
    for (StartdStep *s : steps) {
        SemaphoreReadGuard stepGuard(s->stepLock());
        if (s->starterPid() > 0) s->send_acct_totals();
    }
    releaseAll(steps, ref);
}
