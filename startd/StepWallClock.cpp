// The wall-clock limits of a step on its primary node: one timer per
// limit from the step's entry into the table, paused while the step is
// stopped. The central manager decides when one is exceeded.
#include <algorithm>
#include <climits>

#include "runtime/base/Log.h"
#include "runtime/model/StepVars.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/WallClockLimit.h"
#include "startd/commands/LimitCommands.h"

namespace {
constexpr uint64_t kDaemonFlag = 0x20000;
constexpr uint64_t kJobFlow = 0x100000;
constexpr int kHard = 2;
constexpr int kSoft = 3;

const char *limitName(int type) {
    return type == kHard ? "WALL_CLOCK_LIMIT_HARD" : type == kSoft ? "WALL_CLOCK_LIMIT_SOFT"
                                                                 : "Unknown";
}

// Clamps before the cast, so 3000000000 becomes 2147483647 and does not wrap to a negative number.
int narrow(int64_t v) {
    return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX));
}
}  // namespace

// Arms the timer for the whole limit, with this object as its target. Seconds are cut to LONG_MAX
// / 1000 before the multiplication, so a huge limit cannot overflow the milliseconds.
WallClockLimit::WallClockLimit(const string &stepId, int type, int64_t seconds)
    : stepId_(stepId), type_(type) {
    dprintfx(kDaemonFlag, "%s: Waiting on %s limit\n", stepId_.c_str(),
             type == kHard ? "hard" : "soft");
    timer.enable(static_cast<long>(std::min<int64_t>(seconds, LONG_MAX / 1000) * 1000), this);
}

// Cancels the timer, which was given a pointer to this object.
WallClockLimit::~WallClockLimit() {
    dprintfx(kDaemonFlag, "%s: %s timer for step %s is being deleted\n", programName(),
             type_ == kSoft ? "WALL_CLOCK_LIMIT_SOFT" : "WALL_CLOCK_LIMIT_HARD", stepId_.c_str());
    timer.cancel();
}

// Only queues a message with the limit's type and the step id for the negotiator; the step itself
// is left as it is. Without a Startd object nothing is queued or logged.
void WallClockLimit::post_ready() {
    Startd *d = Startd::theStartd;
    if (!d) return;
    d->queueNegotiator(new StepLimitOutboundTransaction(type_, stepId_));
    dprintfx(8, "%s: %s exceeded for step %s\n", programName(), limitName(type_),
             stepId_.c_str());
}

// A limit of kNoLimit gets no timer, and an existing timer is kept, so a second call does not
// restart the clock.
void StartdStep::setupWallClock() {
    if (!isPrimaryNode()) return;
    const StepVars &vars = stepVars();
    if (vars.wallClockSoft != StepVars::kNoLimit && !softWallClock_) {
        dprintfx(kJobFlow, "getting  ref count on step for waitForWallClock \n");
        softWallClock_ = std::make_unique<WallClockLimit>(id(), kSoft, vars.wallClockSoft);
    }
    if (vars.wallClockHard != StepVars::kNoLimit && !hardWallClock_) {
        dprintfx(kJobFlow, "getting  ref count on step for wait for wallclock limit\n");
        hardWallClock_ = std::make_unique<WallClockLimit>(id(), kHard, vars.wallClockHard);
    }
}

// Pauses both timers and gives the seconds used so far, as limit minus remaining time, preferring
// the hard limit. With a hard limit of 3600 and 3000000 ms left the answer is 3600 - 3000 = 600.
// It is 0 off the primary node or when neither timer reports kSuspended.
int StartdStep::ignoreWallClock() {
    if (!isPrimaryNode()) return 0;
    const StepVars &vars = stepVars();
    // Both timers are suspended before either answer is used; returning right after the hard one
    // would leave the soft one running.
    const int soft = softWallClock_ ? softWallClock_->timer.suspend() : 0;
    const int hard = hardWallClock_ ? hardWallClock_->timer.suspend() : 0;
    if (hard == Timer::kSuspended)
        return narrow(vars.wallClockHard) -
               narrow(hardWallClock_->timer.get_remaining_time() / 1000);
    if (soft == Timer::kSuspended)
        return narrow(vars.wallClockSoft) -
               narrow(softWallClock_->timer.get_remaining_time() / 1000);
    return 0;
}

// Counterpart of ignoreWallClock: resumes both timers and works out the used seconds the same way,
// from a timer that reports kArmed.
int StartdStep::monitorWallClock() {
    if (!isPrimaryNode()) return 0;
    const StepVars &vars = stepVars();
    const int soft = softWallClock_ ? softWallClock_->timer.resume() : 0;
    const int hard = hardWallClock_ ? hardWallClock_->timer.resume() : 0;
    if (hard == Timer::kArmed)
        return narrow(vars.wallClockHard) -
               narrow(hardWallClock_->timer.get_remaining_time() / 1000);
    if (soft == Timer::kArmed)
        return narrow(vars.wallClockSoft) -
               narrow(softWallClock_->timer.get_remaining_time() / 1000);
    return 0;
}

// Here hard and soft are switches, not limits: each nonzero one moves its limit by seconds, so
// 3600 with 600 added becomes 4200. Stored limit and timer have to move together, since the used
// time is the difference of the two.
void StartdStep::adjustWallClock(int64_t seconds, int hard, int soft) {
    dprintfx(kDaemonFlag,
             "Calling StartdStep::adjustWallClock: inc_sec=%lld, inc_hard=%d, inc_soft=%d.\n",
             static_cast<long long>(seconds), hard, soft);
    if (!isPrimaryNode()) return;
    StepVars &vars = stepVars();
    struct {
        int on;
        // References, so the loop writes straight into the step's variables.
        int64_t &limit;
        std::unique_ptr<WallClockLimit> &timer;
        const char *changed, *prolonged, *expired;
    } limits[] = {{hard, vars.wallClockHard, hardWallClock_,
                   "Current Hard Wall Clock Limit: old:  %lld sec. new: %lld sec.\n",
                   "_hard_wall_clock_timer prolonged by %lld sec.\n",
                   "_hard_wall_clock_timer is already expired.\n"},
                  {soft, vars.wallClockSoft, softWallClock_,
                   "Current Soft Wall Clock Limit: old:  %lld sec. new: %lld sec.\n",
                   "_soft_wall_clock_timer prolonged by %lld sec.\n",
                   "_soft_wall_clock_timer is already expired.\n"}};
    for (auto &l : limits) {
        if (!l.on) continue;
        const int64_t old = l.limit;
        l.limit = narrow(old + seconds);
        dprintfx(kDaemonFlag, l.changed, static_cast<long long>(old),
                 static_cast<long long>(l.limit));
        // A timer with less than 1000 ms left counts as expired and is not moved, and a missing
        // timer takes the same branch. The stored limit has already changed by then.
        if (l.timer && l.timer->timer.get_remaining_time() >= 1000) {
            l.timer->timer.adjust(static_cast<long>(seconds) * 1000);
            dprintfx(kDaemonFlag, l.prolonged, static_cast<long long>(seconds));
        } else {
            dprintfx(kDaemonFlag, "%s", l.expired);
        }
    }
}
