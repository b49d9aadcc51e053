// Ahead of the RPC headers, which name NOFILE as a macro.
#include "runtime/config/ZqLimit.h"
#include "startd/commands/LimitCommands.h"

#include <cerrno>

#include "runtime/base/Log.h"
#include "runtime/model/StepVars.h"
#include "runtime/net/ConnectionStream.h"
#include "runtime/net/PeerMachine.h"
#include "runtime/store/StatusFile.h"
#include "runtime/stream/ZqStream.h"
#include "runtime/sync/Semaphore.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/commands/StatusCommands.h"

namespace {
constexpr uint64_t kJobFlow = 0x100000;
constexpr uint64_t kTrace = 0x20000000000ULL;
// The one type value handled as hard on the wall-clock paths here; wallClockText and
// StepLimitCommand take any other value as soft.
constexpr int kHardWallClock = 2;
constexpr const char *kStepLimitLabel = "virtual void StepLimitCommand::do_command()";
constexpr const char *kExtendLabel =
    "virtual void ExtendWallClockLimitsInboundTransaction::do_command()";

const char *wallClockText(int type) {
    return type == kHardWallClock ? "Hard Wall Clock" : "Soft Wall Clock";
}
}  // namespace

// Copies the three numbers instead of keeping the reference, because the transaction runs later,
// when the caller's limit may be gone.
JobLimitOutboundTransaction::JobLimitOutboundTransaction(StartdStep *step, int type,
                                                         const ZqLimit &limit)
    : StartdOutboundTransaction(78, ZQ_SOCKET_STREAM, step),
      hard_(limit.hard()),
      soft_(limit.soft()),
      resource_(limit.resource()),
      limitType_(type) {}

void JobLimitOutboundTransaction::do_command() {
    const char *prog = programName();
    stream_->encode();
    // The type goes ahead of the limit in the same record, so the starter must read the two in
    // this order.
    if (!stream_->route(limitType_)) {
        dprintfx(D::ALWAYS, "%s: Could not send limit type to Starter, errno=%d.\n", prog, errno);
        setStatus(0);
        return;
    }
    // Rebuilt from the saved numbers on each attempt, so a retry sends the same limit as the first
    // try.
    ZqLimit value(hard_, soft_, resource_);
    Element *limit = &value;
    if (!stream_->route(limit) || !stream_->endofrecord(1)) {
        dprintfx(D::ALWAYS, "%s: Could not send limit to Starter, errno=%d.\n", prog, errno);
        setStatus(0);
    }
}

// Failures one to three return kRetry and the fourth kGiveUp, which makes four attempts in all.
// During a shutdown the first failure is the last.
int JobLimitOutboundTransaction::reInit(int) {
    if (Startd::theStartd && Startd::theStartd->shutting_down.load()) return kGiveUp;
    ++retries_;
    dprintfx(D::ALWAYS, "JobLimit outbound transaction failed, retry_count=%d.\n", retries_);
    return retries_ <= kMaxRetries ? kRetry : kGiveUp;
}

StepLimitOutboundTransaction::StepLimitOutboundTransaction(int type, const string &stepId)
    : OutboundTransAction(90, ZQ_SOCKET_STREAM), limitType_(type), stepId_(stepId) {}

// Reports the expired timer as step id, then type, in one record and waits for the ack. The
// manager's name is used only in the log lines; this method does not choose where the transaction
// goes.
void StepLimitOutboundTransaction::do_command() {
    const string manager = Startd::theStartd ? Startd::theStartd->centralManager() : string();
    dprintfx(8, "Sent STEP_LIMIT (%d) for %s limit for step %s to %s\n", 90,
             wallClockText(limitType_), stepId_.c_str(), manager.c_str());
    stream_->encode();
    if (!stream_->route(stepId_) || !stream_->route(limitType_) || !stream_->endofrecord(1)) {
        dprintfx(D::ALWAYS, "Cannot send STEP_LIMIT data to %s\n", manager.c_str());
        setStatus(0);
        return;
    }
    int ack = 0;
    stream_->decode();
    if (!stream_->route(ack) || !stream_->skiprecord()) {
        dprintfx(D::ALWAYS, "Error receiving STEP_LIMIT ack from %s\n", manager.c_str());
        setStatus(0);
    }
}

// Returns 0 to let the command run and 1 to refuse it. The base class's filter goes first, and its
// refusal stands whoever the sender is.
int StepLimitCommand::commandFilter() {
    if (InboundStartd::commandFilter()) return 1;
    // The central manager decides a wall clock is exceeded; nobody else
    // may end a step by saying so.
    string why;
    const string sender = PeerMachine::of(peer(), why);
    const string manager = Startd::theStartd ? Startd::theStartd->centralManager() : string();
    // Both names must be known: without the two empty tests, an unidentified sender would match a
    // manager that is not set.
    if (!sender.empty() && !manager.empty() && strcasecmpx(sender.c_str(), manager.c_str()) == 0)
        return 0;
    dprintfx(D::ALWAYS, "StepLimit: %s is not the central manager%s%s; the request is refused.\n",
             sender.empty() ? "The sender" : sender.c_str(), why.empty() ? "" : ": ",
             why.c_str());
    // The cast gives null for any other kind of stream; the request is then refused by the return
    // value alone.
    if (auto *c = dynamic_cast<ConnectionStream *>(&stream())) c->markBroken();
    return 1;
}

// Acts on the central manager's decision that a wall clock ran out. The sender was already checked
// by commandFilter, so unlike the job-queue daemon's orders this one makes no fromOwningSchedd
// check. An unknown step is answered with 0, not treated as a failure.
void StepLimitCommand::do_command() {
    string stepId;
    int type = 0;
    stream_->decode();
    if (!stream_->route(stepId)) {
        dprintfx(D::ALWAYS, "StepLimit: Cannot read Step id. errno = %d\n", errno);
        setStatus(0);
        return;
    }
    if (!stream_->route(type)) {
        dprintfx(D::ALWAYS, "StepLimit: Cannot read limit_type. errno = %d\n", errno);
        setStatus(0);
        return;
    }
    dprintfx(kTrace, "@@@ StepLimitCommand stepid %s\n", stepId.c_str());
    const char *text = wallClockText(type);
    dprintfx(kJobFlow,
             "StepLimit: received StepLimit transaction of type \"%s\" from cm for step %s.\n",
             text, stepId.c_str());
    int answer = 0;
    StartdStep *step = Startd::theStartd->starterTable().getEntry(stepId, kStepLimitLabel);
    if (!step) {
        dprintfx(D::ALWAYS, "StepLimit: Unable to locate job data for step %s.\n", stepId.c_str());
    } else {
        const StepVars &v = step->stepVars();
        ZqLimit limit(v.wallClockHard, v.wallClockSoft, ZqLimit::WALL_CLOCK);
        // Folds every type but 2 into 3, in line with wallClockText: a received 7 is handled as
        // soft and passes wallClockSoft to redline_cpu.
        const int realType = type == kHardWallClock ? kHardWallClock : 3;
        // Lives only to the end of this branch, so the step lock is not held while the answer is
        // sent to a possibly slow peer.
        SemaphoreWriteGuard stepGuard(step->stepLock());
        step->redline_cpu(realType, text, realType == kHardWallClock ? v.wallClockHard : v.wallClockSoft,
                          limit);
        // Only the hard limit moves the step to this state, under the same hold of the lock as
        // redline_cpu; a soft limit leaves the state alone here.
        if (realType == kHardWallClock) step->change_state(StartdStep::STARTD_JOB_TASKS_ENDED);
        answer = 1;
    }
    stream_->encode();
    if (!stream_->route(answer) || !stream_->endofrecord(1)) {
        dprintfx(D::ALWAYS, "StepLimit: Can't send ack. errno = %d\n", errno);
        setStatus(0);
    }
    if (step) StartdStep::rel_ref(step, kStepLimitLabel);
}

void ExtendWallClockLimitsInboundTransaction::do_command() {
    string stepId;
    // The types follow the order's fields: a 64-bit count of seconds, then two ints. Changing the
    // type of one could put the reads out of step with the sender.
    int64_t seconds = 0;
    int hard = 0, soft = 0;
    stream_->decode();
    // The chain stops at the first read that fails, and failed then names that field. The fields
    // arrive as step id, seconds, hard, soft, and must be read in that order.
    const char *failed = nullptr;
    if (!stream_->route(stepId))
        failed = "EXTEND_WALLCLOCK_LIMIT: Cannot read step_id\n";
    else if (!stream_->route(seconds))
        failed = "EXTEND_WALLCLOCK_LIMIT: Cannot read inc_sec\n";
    else if (!stream_->route(hard))
        failed = "EXTEND_WALLCLOCK_LIMIT: Cannot read inc_hard\n";
    else if (!stream_->route(soft))
        failed = "EXTEND_WALLCLOCK_LIMIT: Cannot read inc_soft\n";
    if (failed) {
        dprintfx(D::ALWAYS, "%s", failed);
        setStatus(0);
        return;
    }
    dprintfx(kTrace, "@@@ ExtendWallClockLimitsInboundTransaction stepid %s\n", stepId.c_str());
    // Nothing is changed until both tests pass; validStepId goes first so that the ownership check
    // gets only a well-formed id.
    if (!StatusFile::validStepId(stepId) || !fromOwningSchedd(*this, stepId, "EXTEND_WALLCLOCK_LIMIT")) {
        setStatus(0);
        return;
    }
    StartdStep *step = Startd::theStartd->starterTable().getEntry(stepId, kExtendLabel);
    // As with preempt and resume, an unknown step is only logged: the sender expects no answer,
    // and the status is left alone.
    if (!step) {
        dprintfx(D::ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Unable to locate job data for step %s.\n",
                 stepId.c_str());
        return;
    }
    dprintfx(kJobFlow, "EXTEND_WALLCLOCK_LIMIT: received modify order for %s\n", stepId.c_str());
    step->adjustWallClock(seconds, hard, soft);
    StartdStep::rel_ref(step, kExtendLabel);
}
