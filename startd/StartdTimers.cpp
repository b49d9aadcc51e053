// The execution daemon's timers: the context timer (orphan check, machine
// evaluation and the periodic report to the managers), the one-second
// status timer, the accounting and limit timers or their combined form,
// and the hourly terminated-steps timer.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>

#include "runtime/base/Error.h"
#include "runtime/base/Log.h"
#include "runtime/config/Keyword.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/commands/SendContextOutbound.h"

namespace {
constexpr uint64_t kDaemonFlag = 0x20000;
constexpr int kDefaultPollingSeconds = 5;
constexpr int kDefaultAcctSeconds = 300;
constexpr int kStatusMs = 1000;
constexpr int kTerminatedMs = 3600 * 1000;
constexpr int kTerminatedAgeMinutes = 60;
// ACCT's A_ON: the daemon's job accounting.
constexpr int64_t kJobAccounting = 0x1;

// Each timer's action reaches the daemon through Startd::theStartd.
class StartdTimer : public IntervalTimer {
  public:
    explicit StartdTimer(int lockNeeded) : IntervalTimer(lockNeeded) {}
    // The timer is stopped before its object goes away.
    ~StartdTimer() override { stop(); }

  protected:
    // With no daemon object the tick does nothing. Otherwise the derived class's run() does the
    // work, so a new timer needs just a constructor and that method.
    void do_action() override {
        if (Startd *d = Startd::theStartd) run(*d);
    }
    virtual void run(Startd &d) = 0;
};

class ContextTimer : public StartdTimer {
  public:
    ContextTimer() : StartdTimer(1) {}

  protected:
    // The orphan check goes first: if it leads to a shutdown that has set shutting_down,
    // updateContext returns at once and sends no report.
    void run(Startd &d) override {
        d.check_orphan();
        d.updateContext();
    }
};

class StatusTimer : public StartdTimer {
  public:
    StatusTimer() : StartdTimer(0) {}

  protected:
    void run(Startd &d) override { d.starterTable().checkStatusUpdates(); }
};

class AcctTimer : public StartdTimer {
  public:
    AcctTimer() : StartdTimer(0) {}

  protected:
    void run(Startd &d) override { d.starterTable().send_acct_totals(); }
};

class LimitTimer : public StartdTimer {
  public:
    LimitTimer() : StartdTimer(0) {}

  protected:
    void run(Startd &d) override { d.starterTable().job_limit_check(); }
};

class JobAcctLimitTimer : public StartdTimer {
  public:
    JobAcctLimitTimer() : StartdTimer(0) {}

  protected:
    // Stands in for AcctTimer and LimitTimer when timerIntervals gives both jobs one interval. The
    // limits are checked before the totals are sent.
    void run(Startd &d) override {
        d.starterTable().job_limit_check();
        d.starterTable().send_acct_totals();
    }
};

class TerminatedJobTimer : public StartdTimer {
  public:
    TerminatedJobTimer() : StartdTimer(0) {}

  protected:
    void run(Startd &d) override {
        d.check_terminated_dir(kTerminatedAgeMinutes);
        d.starterTable().verifySteps();
    }
};

// Gives 0 when there is no current configuration or no cluster in it. The callers read 0 as "not
// set" and take their default; for ACCT it means that accounting is off.
int64_t configured(Kw keyword) {
    ZqCluster *c = ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
    return c ? c->intValue(keyword) : 0;
}

// Seconds as milliseconds, kept within an int.
int milliseconds(int64_t seconds) {
    // The product is formed in 64 bits and then cut: 5 gives 5000, while 2147484 would give
    // 2147484000, which is past INT_MAX (2147483647), and so gives INT_MAX.
    return static_cast<int>(std::min<int64_t>(seconds * 1000, INT_MAX));
}
}  // namespace

// Decides between one combined timer and two separate ones; all arguments but the flag are
// milliseconds. With accounting on, acct 300000 and limit 400000 give acctLimit 300000. A limit of
// 75000 instead gives acct 300000 and limit 75000. With accounting off, acct 300000 and limit
// 400000 give acct 0 and limit 300000.
Startd::TimerIntervals Startd::timerIntervals(int context, int acct, bool accounting, int limit) {
    TimerIntervals t;
    t.context = context;
    const int used = accounting ? acct : 0;
    // The configured accounting interval counts even with accounting off.
    const int shortest = std::min(acct, limit);
    // True when accounting is on and its interval is no longer than the limit interval: one tick
    // can then serve both. With accounting off, used is 0 and the positive intervals from
    // init_wakeup_timers never match it.
    if (used == shortest) {
        t.acctLimit = used;
    } else {
        t.acct = used;
        t.limit = shortest;
    }
    t.terminated = kTerminatedMs;
    t.status = kStatusMs;
    return t;
}

void Startd::init_wakeup_timers() {
    // A quick way out. The test that decides is repeated under shutdown_lock below, because a
    // shutdown may begin while the settings are being read.
    if (shutting_down.load()) return;
    // Recorded once and kept by later calls. If it were read again after the parent had died, the
    // adopting process would pass for the original parent and check_orphan would see no change.
    if (startParent_ < 0) startParent_ = getppid();
    int64_t seconds = configured(Kw::POLLING_FREQUENCY);
    // Negative values are as meaningless as 0 and get the default too.
    if (seconds <= 0) {
        dprintfx(D::ALWAYS, "Invalid \"%s\": %d. Using default.\n", "POLLING_FEQUENCY",
                 static_cast<int>(seconds));
        seconds = kDefaultPollingSeconds;
    }
    dprintfx(D::ALWAYS, "Set %s to %d\n", "POLLING_FREQENCY", static_cast<int>(seconds));
    const int context = milliseconds(seconds);
    // polls_per_update has to be settled before the limit interval is worked out, because the
    // default for that one is derived from it.
    int perUpdate = static_cast<int>(configured(Kw::POLLS_PER_UPDATE));
    if (perUpdate > 0)
        polls_per_update = perUpdate;
    else
        dprintfx(D::ALWAYS, "Invalid \"POLLS_PER_UPDATE\". Using default.\n");
    dprintfx(D::ALWAYS, "Set %s to %d\n", "POLLS_PER_UPDATE", polls_per_update);
    int64_t acctSeconds = configured(Kw::JOB_ACCT_Q_POLICY);
    if (acctSeconds <= 0) {
        dprintfx(D::ALWAYS, "Invalid \"%s\": %d. Using default.\n", "JOB_ACCT_Q_POLICY",
                 static_cast<int>(acctSeconds));
        acctSeconds = kDefaultAcctSeconds;
    }
    dprintfx(D::ALWAYS, "Set %s to %d\n", "JOB_ACCT_Q_POLICY", static_cast<int>(acctSeconds));
    const int acct = milliseconds(acctSeconds);
    // ACCT holds flag bits, so the accounting bit is masked out; other bits in the value do not
    // turn accounting on.
    const bool accounting = (configured(Kw::ACCT) & kJobAccounting) != 0;
    int64_t limitSeconds = configured(Kw::JOB_LIMIT_POLICY);
    int limit;
    if (limitSeconds <= 0) {
        dprintfx(D::ALWAYS, "Invalid \"%s\": %d. Using default.\n", "JOB_LIMIT_POLICY",
                 static_cast<int>(limitSeconds));
        // The default is one full report cycle: a context interval of 5000 ms and 3 polls per
        // update give 15000 ms. The context is already in milliseconds, so milliseconds() must not
        // be applied again. The 64-bit product cannot wrap before it is cut to INT_MAX.
        limit = static_cast<int>(
            std::min<int64_t>(static_cast<int64_t>(context) * polls_per_update, INT_MAX));
    } else {
        limit = milliseconds(limitSeconds);
    }
    dprintfx(D::ALWAYS, "Set %s to %d\n", "JOB_LIMIT_POLICY", limit / 1000);
    const TimerIntervals t = timerIntervals(context, acct, accounting, limit);

    static const char *const label = "void Startd::init_wakeup_timers()";
    dprintfx(D::LOCKS,
             "LOCK: (%s) Attempting to lock %s for write.  Current state is %s, %d shared locks\n",
             label, "shutdown_lock", shutdown_lock.state(), shutdown_lock.sharedCount());
    shutdown_lock.p();
    dprintfx(D::LOCKS, "%s : Got %s write lock.  state = %s, %d shared locks\n", label,
             "shutdown_lock", shutdown_lock.state(), shutdown_lock.sharedCount());
    // Under the lock: no timer is armed once the shutdown has begun.
    if (!shutting_down.load()) armTimers(t);
    dprintfx(D::LOCKS, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", label,
             "shutdown_lock", shutdown_lock.state(), shutdown_lock.sharedCount());
    shutdown_lock.v();
}

// Expects the caller to hold shutdown_lock for write, as init_wakeup_timers does. The accounting,
// limit and combined intervals are set together, so a new split between them replaces the previous
// one as a whole.
void Startd::armTimers(const TimerIntervals &t) {
    // contextTimer_ stands for the whole set: the six timers are created together on the first
    // call, and later calls just change their intervals. cancelAllTimers relies on this when it
    // tests one pointer and then uses them all.
    if (!contextTimer_) {
        contextTimer_ = std::make_unique<ContextTimer>();
        statusTimer_ = std::make_unique<StatusTimer>();
        acctTimer_ = std::make_unique<AcctTimer>();
        limitTimer_ = std::make_unique<LimitTimer>();
        jobAcctLimitTimer_ = std::make_unique<JobAcctLimitTimer>();
        terminatedJobTimer_ = std::make_unique<TerminatedJobTimer>();
    }
    contextTimer_->update_interval(t.context);
    jobAcctLimitTimer_->update_interval(t.acctLimit);
    acctTimer_->update_interval(t.acct);
    limitTimer_->update_interval(t.limit);
    terminatedJobTimer_->update_interval(t.terminated);
    statusTimer_->update_interval(t.status);
    dprintfx(D::ALWAYS,
             "Timer intervals (ms): context %d, status %d, accounting %d, limit %d, accounting "
             "and limit %d, terminated steps %d.\n",
             t.context, t.status, t.acct, t.limit, t.acctLimit, t.terminated);
}

void Startd::cancelAllTimers() {
    // Done before the test below, so that it also happens when the timers were never created.
    adapterHeartbeats_.reset(false);
    if (!contextTimer_) return;
    // The combined timer stops with the others: no pass runs after the
    // shutdown has stopped the timers.
    IntervalTimer *timers[] = {contextTimer_.get(),       acctTimer_.get(),
                               limitTimer_.get(),         terminatedJobTimer_.get(),
                               statusTimer_.get(),        jobAcctLimitTimer_.get()};
    // Two passes: first no timer is left with an interval, then the actions still running are
    // waited for. In a single pass, the later timers could fire again while an earlier one was
    // being waited for.
    for (IntervalTimer *t : timers) t->update_interval(0);
    for (IntervalTimer *t : timers) t->wait_till_inactive();
}

void Startd::reportSoon() {
    // Cleared before the wakeup, so that the woken tick finds 0 and reports. Without a timer the 0
    // stays, and the first tick reports.
    poll_count = 0;
    if (contextTimer_ && shutting_down.load() == 0) contextTimer_->wakeup();
}

void Startd::xEvent() {
    static const char *const label = "void Startd::xEvent()";
    if (StartdMachine *machine = StartdMachine::local(label)) {
        // The time is noted before the context timer is woken, so the evaluation that follows
        // already finds it.
        machine->xEventAt(static_cast<int>(time(nullptr)));
        machine->rel_ref(label);
    }
    ZqCluster *c = ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
    // With eventReport on, the context timer is not woken from here. Otherwise it runs early, but
    // poll_count is left alone, so that tick reports only if its turn has come.
    if (c && c->eventReport()) return;
    if (contextTimer_ && shutting_down.load() == 0) contextTimer_->wakeup();
}

void Startd::check_orphan() {
    // A negative startParent_ means that no parent has been recorded yet, so there is nothing to
    // compare with. Once a shutdown is under way, none is started from here.
    if (shutting_down.load() || startParent_ < 0) return;
    // A parent other than the one the daemon started under (not only
    // process 1: a subreaper may adopt it).
    if (getppid() == startParent_) return;
    dprintfx(D::ALWAYS, "%s has been orphaned! startd will shutdown.\n", myName());
    starterTable_.vacateAll();
    sigShutdown();
}

void Startd::updateContext() {
    if (shutting_down.load()) return;
    try {
        // The machine and the starters are evaluated before the report, so that it goes out after
        // this tick's evaluation. A ZqError from any of these steps ends the daemon through
        // terminate(1).
        evaluate_situation();
        starterTable_.evaluate_situation(static_cast<int>(time(nullptr)));
        // A count of 0 (also after a "report soon") makes this tick report.
        if (poll_count.load() == 0) update_collector();
        // With polls_per_update 3 the count runs 0, 1, 2, 0, so every third tick reports; with 1
        // every tick does. The >= also ends the cycle when a new configuration has lowered the
        // limit below the current count.
        int count = poll_count.load() + 1;
        poll_count = count >= polls_per_update ? 0 : count;
    } catch (ZqError &error) {
        dprintfx(D::ALWAYS, "%s\n", error.explain().c_str());
        terminate(1);
    }
}

void Startd::evaluate_situation() {
    static const char *const label = "void Startd::evaluate_situation()";
    if (StartdMachine *machine = StartdMachine::local(label)) {
        machine->evaluateLoad();
        machine->rel_ref(label);
    }
    dprintfx(kDaemonFlag, "Exiting evaluate_situation\n");
}

void Startd::update_collector() {
    static const char *const label = "void Startd::update_collector()";
    StartdMachine *machine = StartdMachine::local(label);
    if (!machine) return;
    machine->memoryRealVirtual();
    machine->evaluateConfig();
    // Both managers hear of the same changes.
    const BitVector marks = machine->takeReportMarks();
    machine->rel_ref(label);
    queueCollector(new SendContextOutboundTransaction(0, marks));
    queueResourceManager(new SendContextOutboundTransaction(1, marks));
}
