// The daemon-wide orders on the starter table's state word and on every
// step at once (suspend, resume, drain, flush, kill-all), and the policy
// pass of the context timer: each step weighed by the machine's policy
// expressions, and one pending for more than 300 seconds has its status
// verified with its job-queue daemon.
#include <signal.h>

#include <ctime>

#include "runtime/base/Log.h"
#include "runtime/sync/Semaphore.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "startd/StarterTable.h"

namespace {
constexpr uint64_t kDaemonFlag = 0x20000;
constexpr uint64_t kJobFlow = 0x100000;
constexpr int kPendingSeconds = 300;

void reportSoon() {
    if (Startd::theStartd) Startd::theStartd->reportSoon();
}
}  // namespace

// Changes the state word and copies the step list under one hold of the table lock, so the list
// matches the moment of the change. Each step in the copy carries a reference taken here, which
// the caller must give back with rel_ref. The word as it was goes out in before.
std::vector<StartdStep *> StarterTable::changeGlobalStatus(int set, int clear, int &before,
                                                            const char *label) {
    lock(label);
    before = Global_Status.load();
    // Clearing comes after setting, so a bit given in both set and clear ends up off.
    Global_Status = (before | set) & ~clear;
    std::vector<StartdStep *> copy = steps_;
    for (StartdStep *s : copy) StartdStep::get_ref(s, label);
    unlock(label);
    return copy;
}

// The suspended bit is set before any step is stopped, so from then on evaluate_situation returns
// without weighing steps. The table lock is already released when the step locks are taken one by
// one.
void StarterTable::suspend() {
    static const char *const label = "void StarterTable::suspend()";
    dprintfx(D::ALWAYS, "Got SUSPEND command.\n");
    int before = 0;
    std::vector<StartdStep *> steps = changeGlobalStatus(STARTD_SUSPENDED, 0, before, label);
    reportSoon();
    for (StartdStep *s : steps) {
        {
            SemaphoreWriteGuard stepGuard(s->stepLock());
            // A step without a starter process has nothing to stop.
            if (s->starterPid() > 0) s->suspend_order();
        }
        StartdStep::rel_ref(s, label);
    }
}

void StarterTable::resume() {
    static const char *const label = "void StarterTable::resume()";
    dprintfx(D::ALWAYS, "Got RESUME command.\n");
    int before = 0;
    // Clearing ~0 empties the whole word, so a resume ends a drain and a flush as well as a
    // suspension. What was in force is known only from before.
    std::vector<StartdStep *> steps = changeGlobalStatus(0, ~0, before, label);
    // The loop runs even when nothing was suspended, because each step's reference must be
    // released either way.
    for (StartdStep *s : steps) {
        if (before & STARTD_SUSPENDED) {
            SemaphoreWriteGuard stepGuard(s->stepLock());
            if (s->starterPid() > 0) s->resume_order();
        }
        StartdStep::rel_ref(s, label);
    }
    // This has to follow the clearing of the word: with the suspended bit still set the pass would
    // return at once.
    if (before & STARTD_SUSPENDED) evaluate_situation(static_cast<int>(time(nullptr)));
    if (before & (STARTD_FLUSHED | STARTD_DRAINED)) postPrestarters(POST_UPDATE);
    if (Startd::theStartd) Startd::theStartd->rearmErrorMails();
    reportSoon();
}

// Kind 1 is a drain caused by a switch table error; other kinds are an ordinary drain. Running
// steps get no order here, unlike in flush.
void StarterTable::drain(int kind) {
    static const char *const label = "void StarterTable::drain(int)";
    dprintfx(D::ALWAYS, "Got DRAIN command%s.\n",
             kind == 1 ? " due to switch table unload error" : "");
    lock(label);
    // Read under the table lock, so of two drains arriving together only one finds the bit clear
    // and goes on to report and post to the prestarters.
    const int before = Global_Status.load();
    if (kind == 1) {
        // This machine keeps no adapters whose recovery could end such a
        // drain: a switch-table error drains it for good.
        if (!(before & STARTD_DRAINED)) {
            Global_Status = before | STARTD_DRAINED | STARTD_DRAINED_ON_SWITCH_TABLE_ERROR;
            dprintfx(kDaemonFlag, "STARTD_DRAINED_ON_SWITCH_TABLE_ERROR.\n");
        }
    } else {
        // This is done even when the daemon is already drained: an ordinary drain then takes the
        // switch table mark off the word, although the rest of the order is ignored.
        Global_Status = (before | STARTD_DRAINED) & ~STARTD_DRAINED_ON_SWITCH_TABLE_ERROR;
    }
    unlock(label);
    if (before & STARTD_DRAINED) {
        dprintfx(kDaemonFlag, "Already drained. DRAIN command ignored.\n");
        return;
    }
    reportSoon();
    postPrestarters(POST_KILL);
}

void StarterTable::flush() {
    static const char *const label = "void StarterTable::flush()";
    dprintfx(D::ALWAYS, "Got FLUSH command.\n");
    calc_job_usage(0, nullptr);
    int before = 0;
    std::vector<StartdStep *> steps = changeGlobalStatus(STARTD_FLUSHED, 0, before, label);
    reportSoon();
    // Steps are not checkpointed here: flushing one vacates it.
    for (StartdStep *s : steps) {
        // Called with no step lock held, as in evaluate_situation; the reference from
        // changeGlobalStatus keeps the step until the release below.
        s->vacate_order(SIGTSTP, nullptr);
        StartdStep::rel_ref(s, label);
    }
    postPrestarters(POST_KILL);
}

// Sends sig to the starter of each step that has one. The state word is not changed.
void StarterTable::kill_starters(int sig) {
    static const char *const label = "void StarterTable::kill_starters(int)";
    calc_job_usage(0, nullptr);
    std::vector<StartdStep *> steps = stepsWithReferences(label);
    for (StartdStep *s : steps) {
        // What a tree collection holds goes to the job-queue daemon now.
        {
            // This hold ends with its block, before the step lock is taken, so the two are not
            // held together here. The status is sent for steps without a starter too.
            StartdStep::Hold children(*s, StartdStep::Lock::ChildrenStatus, label);
            s->sendHierarchicalStatus(1);
        }
        {
            SemaphoreWriteGuard stepGuard(s->stepLock());
            if (s->starterPid() > 0) s->kill_starter(sig);
        }
        StartdStep::rel_ref(s, label);
    }
}

// Works in two phases. The first weighs each step under its step lock and only collects those that
// need something; the second verifies or stops them after that lock is released. Each collected
// step has its own reference, so it outlives the release of the scan's one.
void StarterTable::evaluate_situation(int now) {
    static const char *const label = "void StarterTable::evaluate_situation()";
    // A suspended daemon weighs no step.
    if (Global_Status.load() & STARTD_SUSPENDED) return;
    StartdPolicy policy;
    if (StartdMachine *machine = StartdMachine::local(label)) {
        // The policy is copied so the machine's reference can be returned before the steps are
        // weighed. Without a local machine the default-constructed policy is used.
        policy = machine->policy();
        machine->rel_ref(label);
    }
    std::vector<StartdStep *> steps = stepsWithReferences(label);
    std::vector<StartdStep *> pending, acting;
    // An expression that cannot be evaluated ends the pass; the steps'
    // references go with it.
    auto release = [&](std::vector<StartdStep *> &list, size_t from) {
        for (size_t i = from; i < list.size(); ++i) StartdStep::rel_ref(list[i], label);
        list.clear();
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        StartdStep *s = steps[i];
        try {
            SemaphoreWriteGuard stepGuard(s->stepLock());
            if (s->starterPid() > 0) {
                dprintfx(kDaemonFlag, "Evaluate_situation: doing pid %d\n", s->starterPid());
                if (s->startdState() == StartdStep::STARTD_JOB_PENDING) {
                    // A pending step is checked only for its waiting time; the policy expressions
                    // are not applied to it.
                    if (pendingRuleDue(*s, now)) {
                        StartdStep::get_ref(s, label);
                        pending.push_back(s);
                    }
                } else if (s->evaluate_situation(now, policy) == 1) {
                    StartdStep::get_ref(s, label);
                    acting.push_back(s);
                }
            }
        } catch (...) {
            // Steps before i have already been released by the loop, so the release starts at i: a
            // throw at index 2 of 5 releases 2, 3 and 4. The collected lists are released whole.
            release(steps, i);
            release(pending, 0);
            release(acting, 0);
            throw;
        }
        StartdStep::rel_ref(s, label);
    }
    for (StartdStep *s : pending) {
        dprintfx(kJobFlow, "Step %s found in pending state, verifying status with schedd.\n",
                 s->id().c_str());
        {
            SemaphoreWriteGuard status(s->statusLock);
            s->processStatus();
        }
        StartdStep::rel_ref(s, label);
    }
    for (StartdStep *s : acting) {
        bool kill = false, vacate = false;
        {
            SemaphoreWriteGuard stepGuard(s->stepLock());
            const int flags = s->startdFlags();
            // A wanted kill wins over a wanted vacate. Only the flag acted on is cleared, under
            // the step lock, so the same request is not carried out twice; with both set, the
            // vacate flag stays.
            kill = (flags & StartdStep::SF_KILL_WANTED) != 0;
            vacate = !kill && (flags & StartdStep::SF_CKPT_VACATE_WANTED) != 0;
            s->setStartdFlags(flags & ~(kill ? StartdStep::SF_KILL_WANTED
                                             : vacate ? StartdStep::SF_CKPT_VACATE_WANTED : 0));
        }
        if (kill) s->kill_job(0, nullptr);
        // Steps are not checkpointed here: the order vacates.
        else if (vacate) s->vacate_order(SIGTSTP, nullptr);
        StartdStep::rel_ref(s, label);
    }
}

// Tells whether a pending step is due for verification, and restarts its timer if so. The caller
// holds the step lock, as the timer is read and written here.
bool StarterTable::pendingRuleDue(StartdStep &step, int now) {
    // A timer older than the step's last state time belongs to an earlier wait, so it is moved up
    // and the count starts from that state time.
    if (step.pendingStateTimer() < step.stateTimer()) {
        dprintfx(D::ALWAYS, "Setting PendingStateTimer to %d for step %s.\n", step.stateTimer(),
                 step.id().c_str());
        step.setPendingStateTimer(step.stateTimer());
    }
    // Exactly 300 seconds is not yet due: with the timer at 1000, a pass at 1300 returns false and
    // one at 1301 returns true.
    if (now - step.pendingStateTimer() <= kPendingSeconds) return false;
    dprintfx(kDaemonFlag, "Current time is %d, PendingStateTimer for job step %s is %d.\n", now,
             step.id().c_str(), step.pendingStateTimer());
    dprintfx(kDaemonFlag,
             "Job step %s has been in pending state for more than 5 minutes. Verifying state "
             "with schedd.\n",
             step.id().c_str());
    // Restarting from now spaces the verifications: after one at 1301 the next is due from 1602,
    // not on the following pass.
    step.setPendingStateTimer(now);
    return true;
}
