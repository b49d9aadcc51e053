/*
 * Keeps two lists of step pointers, the active steps and the HIC steps, in which each entry owns
 * one reference. addEntry lists a step under the table lock, then has it counted, given a pool
 * starter if one is due and a CPU reserved; removeEntry reverses this. Look-ups take the caller's
 * reference before they let go of the lock, so a removal in another thread cannot drop the last
 * one in between. Walks copy the list under a shared hold and run their callbacks without the
 * table lock.
 */
#include "startd/StarterTable.h"

#include <signal.h>

#include <algorithm>

#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/security/Credential.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/StepStart.h"
#include "startd/StepCpus.h"

namespace {
// The lock name of the walks over the table, and the label of the
// references a walk takes (the one it hands its caller among them).
constexpr const char *kTraversal = "StarterTable step list traversal";
constexpr const char *kTraverseLabel = "StartdStep* StarterTable::traverse(StepFunctor&)";
}  // namespace

StarterTable::~StarterTable() {
    static const char *const label = "StarterTable::~StarterTable()";
    dprintfx(0x20000, "startd: starter table clean up begins, %d entries.\n",
             static_cast<int>(steps_.size()));
    lock(label);
    for (StartdStep *step : steps_) StartdStep::rel_ref(step, label);
    steps_.clear();
    lockHicTable(label);
    std::vector<StartdStep *> rebuilt;
    // The swap empties the member under the Hic table lock, so these references are released with
    // that lock already given back; the table lock stays held until after the post.
    rebuilt.swap(hicSteps);
    unlockHicTable(label);
    for (StartdStep *step : rebuilt) StartdStep::rel_ref(step, label);
    // The pool is not refilled and its starters end. The table lives as
    // long as the daemon, so no pool thread serves the post after it.
    postPrestarters(POST_KILL);
    unlock(label);
    dprintfx(0x20000, "startd: starter table clean up finished\n");
}

// Takes the lock exclusively, which also keeps out the shared holders of traversalCopy. The value
// in the first trace is read before the lock is held and may be stale by the time p() returns.
void StarterTable::lock(const char *label) {
    dprintfx(D::LOCKS, "%s: Attempting to lock starter table for write, value = %d\n", label,
             lock_.value());
    lock_.p();
    dprintfx(D::LOCKS, "%s: Got starter table write lock, value = %d\n", label, lock_.value());
}

void StarterTable::unlock(const char *label) {
    dprintfx(D::LOCKS, "%s: Releasing lock on starter table, value = %d\n", label, lock_.value());
    lock_.v();
}

void StarterTable::lockHicForRead(const char *label) {
    dprintfx(D::LOCKS, "%s: Attempting to lock HIC for read, value = %d\n", label,
             hicLock_.value());
    hicLock_.pr();
    dprintfx(D::LOCKS, "%s: Got HIC read lock, value = %d\n", label, hicLock_.value());
}

void StarterTable::lockHicForWrite(const char *label) {
    dprintfx(D::LOCKS, "%s: Attempting to lock HIC for write, value = %d\n", label,
             hicLock_.value());
    hicLock_.p();
    dprintfx(D::LOCKS, "%s: Got HIC write lock, value = %d\n", label, hicLock_.value());
}

// Ends a read hold as well as a write hold. This lock orders tree deliveries against local starts;
// the hicSteps vector has its own lock, hicTableLock, and holding one does not give the other.
void StarterTable::unlockHic(const char *label) {
    dprintfx(D::LOCKS, "%s: Releasing lock on HIC , value = %d\n", label, hicLock_.value());
    hicLock_.v();
}

void StarterTable::lockHicTable(const char *label) {
    dprintfx(D::LOCKS, "%s: Attempting to lock Hic table for write, value = %d\n", label,
             hicTableLock.value());
    hicTableLock.p();
    dprintfx(D::LOCKS, "%s: Got Hic table write lock, value = %d\n", label, hicTableLock.value());
}

void StarterTable::unlockHicTable(const char *label) {
    dprintfx(D::LOCKS, "%s: Releasing lock on Hic table, value = %d\n", label,
             hicTableLock.value());
    hicTableLock.v();
}

StartdStep *StarterTable::getHicEntry(const string &stepId, const char *label) {
    lockHicTable(label);
    auto it = std::find_if(hicSteps.begin(), hicSteps.end(),
                           [&stepId](StartdStep *s) { return s->id() == stepId; });
    StartdStep *found = it != hicSteps.end() ? *it : nullptr;
    if (found) StartdStep::get_ref(found, label);
    unlockHicTable(label);
    return found;
}

// A step already listed is not looked for: each call adds an entry with its own reference, and
// removeHicEntry takes off one entry per call.
void StarterTable::addHicEntry(StartdStep *step) {
    static const char *const label = "void StarterTable::addHicEntry(StartdStep*)";
    lockHicTable(label);
    StartdStep::get_ref(step, label);
    hicSteps.push_back(step);
    unlockHicTable(label);
}

void StarterTable::removeHicEntry(StartdStep *step) {
    static const char *const label = "void StarterTable::removeHicEntry(StartdStep*)";
    lockHicTable(label);
    // The match is by pointer, not by id, so another object with the same step id stays listed.
    auto it = std::find(hicSteps.begin(), hicSteps.end(), step);
    const bool listed = it != hicSteps.end();
    if (listed) hicSteps.erase(it);
    unlockHicTable(label);
    if (listed) StartdStep::rel_ref(step, label);
}

bool StarterTable::setGlobalStatus(int bits) {
    static const char *const label = "bool StarterTable::setGlobalStatus(int)";
    lock(label);
    // fetch_or answers the word as it was before. With bits 0x300 and a word of 0x100 the result
    // is false, because 0x200 was new, and the word is then 0x300; a second call with the same
    // bits gives true.
    const int before = Global_Status.fetch_or(bits);
    unlock(label);
    return (before & bits) == bits;
}

namespace {
// The daemon-wide states in the order they are told: the first bit set
// names the state.
struct GlobalStateName {
    int bit;
    const char *word;
    const char *refusal;
};
// The order of the rows is the priority: a word of 0x600 (suspended and drained) is told as
// "Suspend", and the drain shows only once 0x400 is cleared.
constexpr GlobalStateName kGlobalStates[] = {
    {StarterTable::STARTD_SUSPENDED, "Suspend", "JOB_START: Machine is Suspended. Job refused.\n"},
    {StarterTable::STARTD_FLUSHED, "Flush", "JOB_START: Machine is Flushed. Job refused.\n"},
    {StarterTable::STARTD_DRAINED, "Drain", "JOB_START: Machine is Drained. Job refused.\n"},
};

const GlobalStateName *firstGlobalState(int bits) {
    for (const GlobalStateName &state : kGlobalStates)
        if (bits & state.bit) return &state;
    return nullptr;
}
}  // namespace

void StarterTable::getGlobalStateInfo(string &text) const {
    if (const GlobalStateName *state = firstGlobalState(Global_Status.load())) text = state->word;
}

int StarterTable::startdStateOk() const {
    const GlobalStateName *state = firstGlobalState(Global_Status.load());
    if (!state) return 1;
    dprintfx(D::ALWAYS, "%s", state->refusal);
    return 0;
}

// addEntry asks this before it lists the step, so a step never counts as its own duplicate.
bool StarterTable::duplicateJobKey(int key) const {
    if (key == -1) return false;
    return std::any_of(steps_.begin(), steps_.end(),
                       [key](StartdStep *s) { return s->jobKey() == key; });
}

int StarterTable::addEntry(StartdStep *step, bool toStart) {
    static const char *const label = "int StarterTable::addEntry(StartdStep*)";
    lock(label);
    // The check and the push_back below share one hold of the lock; with a gap between them, two
    // steps with the same key could both pass.
    if (duplicateJobKey(step->jobKey())) {
        // The lock is given back before the rejection, which works on the step. No reference was
        // taken yet, so there is none to release.
        unlock(label);
        // Reported through the step's status, as every start that fails
        // after the step was accepted.
        StepStart::rejectJob(step, 14);
        return -2;
    }
    StartdStep::get_ref(step, label);
    steps_.push_back(step);
    unlock(label);
    // The pool thread reads the starters in use and the pool's size under
    // the pool's lock: it sees the step in use and its starter gone from
    // the pool together, or neither.
    const int pid = toStart ? giveStepPrestarter(step, label) : 0;
    // A step to be started was already counted by giveStepPrestarter; counting it here too would
    // enter its starters twice.
    if (!toStart) countEntry(step, true);
    if (step->wallClockEnforced()) {
        dprintfx(0x100000, "startdEnforceWallClock() returns true, will setup wall clock.\n");
        step->setupWallClock();
    }
    // A starter has left the pool, so the pool thread is woken to look at its size again; when
    // none was given, the pool is unchanged.
    if (pid > 0) postPrestarters(POST_UPDATE);
    // Gives 1, or -2 when no CPU was free. That is the same value as for a duplicate job key, so
    // the caller cannot tell the two refusals apart by it.
    const int reserved = StepCpus::reserve(step);
    // A step refused here leaves the pool starter it got.
    if (reserved != 1 && toStart) returnPrestarter(step);
    return reserved;
}

StartdStep *StarterTable::getEntry(const string &stepId, const char *label) {
    lock(label);
    auto it = std::find_if(steps_.begin(), steps_.end(),
                           [&stepId](StartdStep *s) { return s->id() == stepId; });
    StartdStep *found = it != steps_.end() ? *it : nullptr;
    if (found) StartdStep::get_ref(found, label);
    unlock(label);
    return found;
}

StartdStep *StarterTable::findByStarter(int pid, const char *label) {
    // A step without a starter has pid 0, so a search for 0 would match the first such step.
    if (pid <= 0) return nullptr;
    struct ByStarter : StepFunctor {
        int pid;
        explicit ByStarter(int p) : pid(p) {}
        int operator()(StartdStep *s) override { return s->starterPid() == pid ? 0 : 1; }
    } byStarter(pid);
    StartdStep *found = traverse(byStarter);
    if (found) {
        // The walk's reference becomes the caller's, traced under its label.
        StartdStep::get_ref(found, label);
        StartdStep::rel_ref(found, kTraverseLabel);
    }
    return found;
}

std::vector<StartdStep *> StarterTable::traversalCopy(const char *label) {
    dprintfx(D::LOCKS,
             "LOCK: (%s) Attempting to lock %s for read.  Current state is %s, %d shared locks\n",
             label, kTraversal, lock_.state(), lock_.sharedCount());
    lock_.pr();
    dprintfx(D::LOCKS, "%s : Got %s read lock.  state = %s, %d shared locks\n", label, kTraversal,
             lock_.state(), lock_.sharedCount());
    std::vector<StartdStep *> copy = steps_;
    // The references are taken while the shared hold still keeps removeEntry from erasing a step
    // and releasing the table's own reference.
    for (StartdStep *s : copy) StartdStep::get_ref(s, label);
    dprintfx(D::LOCKS, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", label,
             kTraversal, lock_.state(), lock_.sharedCount());
    lock_.v();
    return copy;
}

// The loop runs to the end even after a stop, since every copied step carries a reference. With
// three steps and a stop at the second, the first is released, the second goes to the caller and
// the third is released without a functor call. A step may leave the table during the walk and
// still be visited.
StartdStep *StarterTable::traverse(StepFunctor &functor) {
    StartdStep *stoppedAt = nullptr;
    for (StartdStep *s : traversalCopy(kTraverseLabel)) {
        if (!stoppedAt && functor(s) == 0) {
            stoppedAt = s;  // its reference from the copy is the caller's
            continue;
        }
        StartdStep::rel_ref(s, kTraverseLabel);
    }
    return stoppedAt;
}

void StarterTable::display_table() {
    static const char *const label = "void StarterTable::display_table()";
    dprintfx(D::ALWAYS, "Starter Table: \n");
    for (StartdStep *s : traversalCopy(label)) {
        {
            // The inner block ends this hold before rel_ref below, so the step is still referenced
            // when its lock is given back.
            StartdStep::Hold held(*s, StartdStep::Lock::Step, label, false);
            Job *job = s->job();
            // The conditional yields a temporary string, and binding it to the reference keeps it
            // alive to the end of the block, also when there is no job.
            const string &host = job ? job->scheddHost() : string();
            Credential *owner = job ? job->credential() : nullptr;
            dprintfx(3,
                     "StarterPid = %d, ClientMachine = %s, user = %s, State = %d, Flags = %d, "
                     "sid = %s, StateTimer = %d\n",
                     s->starterPid(), host.empty() ? "None" : host.c_str(),
                     owner ? owner->userName().c_str() : "", s->startdState(), s->startdFlags(),
                     s->id().empty() ? "None" : s->id().c_str(), s->stateTimer());
        }
        StartdStep::rel_ref(s, label);
    }
}

// The erase under the lock decides which call finds the step listed, so a repeated or concurrent
// call neither counts its starters out twice nor releases the reference twice. The CPU clean-up,
// finish(), the report and the post run in either case.
bool StarterTable::removeEntry(StartdStep *step) {
    static const char *const label = "void StarterTable::removeEntry(StartdStep*)";
    StepCpus::stepLeaves(step);
    lock(label);
    auto it = std::find(steps_.begin(), steps_.end(), step);
    bool listed = it != steps_.end();
    if (listed) steps_.erase(it);
    unlock(label);
    step->finish();
    if (listed) {
        countEntry(step, false);
        // Comes after the last use of step here, because this may be the reference that kept it
        // alive.
        StartdStep::rel_ref(step, label);
    }
    if (Startd::theStartd) Startd::theStartd->reportSoon();
    postPrestarters(POST_UPDATE);
    return listed;
}

// The number is a snapshot: steps may enter or leave as soon as the lock is given back.
int StarterTable::count() {
    lock("int StarterTable::count()");
    int n = static_cast<int>(steps_.size());
    unlock("int StarterTable::count()");
    return n;
}
