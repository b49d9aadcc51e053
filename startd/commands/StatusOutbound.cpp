/*
 * Builds and sends a step's reports, and decides what follows when one cannot be delivered. A
 * do_command encodes its records and, where an answer is expected, turns the stream to decoding
 * and reads one int; an exchange that breaks off sets the status to 0. The matching reInit then
 * answers kRetry or kGiveUp, sometimes after acting on the step itself. Status and accounting
 * reports carry a copy of the data and the step's id, while the orders to the starter keep a
 * counted reference on the live step. Work that touches the live step takes its locks here, and a
 * shutdown stops retries and new recovery.
 */
#include "startd/commands/StatusOutbound.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "runtime/base/Log.h"
#include "runtime/model/Machine.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/process/Routes.h"
#include "runtime/store/StatusFile.h"
#include "runtime/stream/ZqStream.h"
#include "runtime/sync/Thread.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"

namespace {
constexpr uint64_t kJobFlow = 0x100000;
constexpr uint64_t kNetworks = 0x80000000000ULL;

// Text for log messages. A time of 0 means that no dispatch time is known and gives UNKNOWN, as do
// a time localtime_r cannot convert and a text that does not fit the 64 bytes.
string dispatchText(int64_t when) {
    if (when == 0) return string("UNKNOWN");
    time_t t = static_cast<time_t>(when);
    struct tm parts {};
    char text[64];
    if (!localtime_r(&t, &parts) || strftime(text, sizeof text, "%c", &parts) == 0)
        return string("UNKNOWN");
    return string(text);
}

// Used for log text; a transaction that sits on no queue gives an empty host.
string peerHostOf(OutboundTransAction &t) {
    MachineQueue *q = t.queue();
    return q ? q->host() : string();
}

// A stat that fails for whatever reason counts as no file, so reInit gives up rather than retrying
// on a doubtful one.
bool terminatedFileExists(const string &stepId) {
    if (!Startd::theStartd) return false;
    struct stat st {};
    string path = StatusFile::fileName(Startd::theStartd->terminatedDirectory(), stepId);
    return stat(path.c_str(), &st) == 0;
}

// The 64-bit time as the wire's 32-bit int.
int i64toi32(int64_t v) {
    // Clamped, since a plain cast would wrap: 2147483648 is sent as 2147483647 and not as
    // -2147483648.
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}
}  // namespace

StartdOutboundTransaction::StartdOutboundTransaction(int number, SocketType type, StartdStep *step)
    : OutboundTransAction(number, type), step_(step) {
    // The transaction can wait in a queue long after its creator has let go of the step. This
    // reference keeps step_ usable until the destructor gives it back under the same label.
    StartdStep::get_ref(step_, "StartdOutboundTransaction");
}

StartdOutboundTransaction::~StartdOutboundTransaction() {
    StartdStep::rel_ref(step_, "StartdOutboundTransaction");
}

SendStatusOutboundTransaction::SendStatusOutboundTransaction(const string &stepId,
                                                             int64_t dispatchTime)
    : OutboundTransAction(63, ZQ_SOCKET_STREAM), stepId_(stepId), dispatchTime_(dispatchTime) {}

SendStatusOutboundTransaction::~SendStatusOutboundTransaction() {
    // Lowered in the destructor so that delivery, giving up and being dropped unsent are treated
    // alike. The flag only says that this transaction owes the decrement; the matching raise must
    // be made by whoever sets it.
    if (countsActiveStep_ && Startd::theStartd) Startd::theStartd->decrShutdownActiveCount();
}

// On the wire go the step id, the dispatch time, the report and two ends of record, then one int
// comes back. An answer of 99 asks for one more record, another answer of 0 or above ends the
// exchange, and a negative one says that the job-queue daemon does not know the step, which is
// then cleared away here.
void SendStatusOutboundTransaction::do_command() {
    if (!report_) return;
    const char *prog = programName();
    const string host = peerHostOf(*this);
    const string when = dispatchText(dispatchTime_);
    const char *name = Status::stateName(report_->state());
    stream_->transactionCode = static_cast<int>(routeFlag());
    dprintfx(kJobFlow,
             "JOB_STATUS: Routing status %s, to schedd at %s for job step %s, dispatched at "
             "(%s).\n",
             name, host.c_str(), stepId_.c_str(), when.c_str());
    stream_->encode();
    if (!stream_->route(stepId_)) {
        dprintfx(D::ALWAYS, 28, 56, "%1$s: 7628-426 Cannot send step id %2$s.\n", prog,
                 stepId_.c_str());
        status_ = 0;
        return;
    }
    int dispatched = i64toi32(dispatchTime_);
    if (!stream_->route(dispatched)) {
        dprintfx(D::ALWAYS, "%s: Cannot send step %s dispatch time.\n", prog, stepId_.c_str());
        status_ = 0;
        return;
    }
    // route wants a pointer variable, so it gets a plain copy of the pointer; report_ keeps the
    // ownership and can be sent again on a retry.
    Element *element = report_.get();
    if (!stream_->route(element)) {
        dprintfx(D::ALWAYS, "%s: Cannot send step %s status.\n", prog, stepId_.c_str());
        status_ = 0;
        return;
    }
    if (!stream_->endofrecord(1)) {
        dprintfx(D::ALWAYS, "%s: Cannot send end of record for step %s status.\n", prog,
                 stepId_.c_str());
        status_ = 0;
        return;
    }
    // Nothing is routed between the two ends of record, so the second record is empty. The peer's
    // reads depend on the same sequence.
    if (!stream_->endofrecord(1)) {
        dprintfx(D::ALWAYS, "%s: Cannot send second end of record for step %s status.\n", prog,
                 stepId_.c_str());
        status_ = 0;
        return;
    }
    stream_->decode();
    // The first skiprecord moves to the start of the answer's record and the second passes its
    // end. The chain stops at the first failure, and the report then counts as undelivered even if
    // the peer has taken it.
    if (!stream_->skiprecord() || !stream_->route(ack_) || !stream_->skiprecord()) {
        dprintfx(D::ALWAYS, 28, 57,
                 "%1$s: 7628-427 Error receiving acknowledgement for step %2$s.\n", prog,
                 stepId_.c_str());
        status_ = 0;
        return;
    }
    stream_->transactionCode = 0;
    dprintfx(kJobFlow,
             "JOB_STATUS: Status %s routed successfully to schedd at %s for step %s, dispatched "
             "at (%s).\n",
             name, host.c_str(), stepId_.c_str(), when.c_str());
    dprintfx(kJobFlow,
             "JOB_STATUS: Acknowledgement, %d, received from Schedd on %s for job step %s.\n", ack_,
             host.c_str(), stepId_.c_str());
    // A failure in this extra record is logged but leaves status_ alone: the report itself has
    // been acknowledged and must not be sent again for it.
    if (ack_ == 99) {
        int networks = Startd::theStartd ? Startd::theStartd->number_of_networks.load() : 0;
        if (networks < 0) networks = 0;
        stream_->encode();
        if (stream_->route(networks) && stream_->endofrecord(1))
            dprintfx(kNetworks, "QEL: %s: Send number_of_network=%d to Schedd on %s\n",
                     "virtual void SendStatusOutboundTransaction::do_command()", networks,
                     host.c_str());
        else
            dprintfx(kNetworks,
                     "QEL: %s: Failed to send number_of_network=%d to Schedd on %s, "
                     "errorCode=%d\n",
                     "virtual void SendStatusOutboundTransaction::do_command()", networks,
                     host.c_str(), 0);
    }
    // Answers 0, 1 and 99 end here; -1 goes on to the removal of the step.
    if (ack_ >= 0) return;
    // The choice rests on the state in the queued report, not on the step's present state. A
    // terminated step has just its files left to delete, any other has to be removed from the
    // node.
    if (report_->isTerminated()) {
        dprintfx(kJobFlow,
                 "JOB_STATUS: The Schedd on %s, does not recognize terminated job step %s.  Files "
                 "for this job step will be removed from the Tarvex execute directory.\n",
                 host.c_str(), stepId_.c_str());
        if (Startd::theStartd) Startd::theStartd->delete_status_files(stepId_);
        return;
    }
    dprintfx(kJobFlow,
             "JOB_STATUS: The Schedd on %s, does not recognize job step %s. The job step will be "
             "removed from this node.\n",
             host.c_str(), stepId_.c_str());
    // The thread can outlive this transaction, so it gets its own string. It is freed here only
    // when no thread was started to take it.
    auto *copy = new string(stepId_);
    int rc = Thread::start(&Startd::removeJob, copy, "Startd::removeJob");
    if (rc < 0) {
        delete copy;
        dprintfx(D::ALWAYS, "Cannot start new removeJob thread. rc = %d\n", rc);
        // Without the thread the unknown step would stay on the node, so the daemon is told to
        // terminate.
        if (Startd::theStartd) Startd::theStartd->terminate(1);
    }
}

// A step still in the table is worth a retry whatever its state. For one that has left it, the
// retry needs both the kept terminated file and a terminated report: a running status of an ended
// step is dropped, its terminated status is sent again. The attempt count is ignored, so no limit
// is set here.
int SendStatusOutboundTransaction::reInit(int) {
    dprintfx(D::ALWAYS, "JOB_STATUS: SendStatusOutboundTransaction failed.\n");
    Startd *d = Startd::theStartd;
    if (!d || d->shuttingDown()) return kGiveUp;
    static const char *const label = "virtual int SendStatusOutboundTransaction::reInit(int)";
    if (StartdStep *step = d->starterTable().getEntry(stepId_, label)) {
        // Just the presence in the table matters, so the reference from getEntry goes back at
        // once.
        StartdStep::rel_ref(step, label);
        return kRetry;
    }
    if (!terminatedFileExists(stepId_)) {
        dprintfx(D::ALWAYS, "JOB_STATUS: Unable to locate job data for step %s. Will not retry.\n",
                 stepId_.c_str());
        return kGiveUp;
    }
    if (!report_ || !report_->isTerminated()) {
        dprintfx(kJobFlow,
                 "JOB_STATUS: Step %s has already terminated. Will not retry sending of "
                 "non-terminating status %s.\n",
                 stepId_.c_str(), Status::stateName(report_ ? report_->state() : 0));
        return kGiveUp;
    }
    return kRetry;
}

// Copies the state and usage now, so later changes to the step do not alter the report. A step
// without a local status leaves report_ null, and then do_command sends nothing and reInit gives
// up.
AcctUpdateCommand::AcctUpdateCommand(StartdStep *step)
    : OutboundTransAction(60, ZQ_SOCKET_STREAM), stepId_(step->id()) {
    Status *s = step->localStatus();
    if (!s) {
        dprintfx(D::ALWAYS, "ACCT_UPDATE: Step %s cannot find status object for %s.\n",
                 stepId_.c_str(),
                 Startd::theStartd ? Startd::theStartd->localMachineName().c_str() : "");
        return;
    }
    report_ = std::make_unique<Status>();
    report_->state(s->state());
    // A usage object is attached even when the step has none yet, so the report has one in either
    // case.
    auto *usage = new DispatchUsage();
    if (s->dispatchUsage()) usage->dup(*s->dispatchUsage());
    report_->dispatchUsage(usage);
}

void AcctUpdateCommand::do_command() {
    if (!report_) return;
    const char *prog = programName();
    stream_->encode();
    if (!stream_->route(stepId_)) {
        dprintfx(D::ALWAYS, "%s: Cannot send step id %s.\n", prog, stepId_.c_str());
        setStatus(0);
        return;
    }
    stream_->transactionCode = static_cast<int>(routeFlag());
    Element *element = report_.get();
    int routed = stream_->route(element);
    // Cleared before the result is looked at, so that the failure return below does not leave the
    // flag on the stream.
    stream_->transactionCode = 0;
    if (!routed) {
        dprintfx(D::ALWAYS, "%s: Cannot send step %s.\n", prog, stepId_.c_str());
        setStatus(0);
        return;
    }
    if (!stream_->endofrecord(1)) {
        dprintfx(D::ALWAYS, "%s: Cannot send end of record for step %s.\n", prog, stepId_.c_str());
        setStatus(0);
        return;
    }
    int ack = -1;
    stream_->decode();
    if (!stream_->skiprecord() || !stream_->route(ack) || !stream_->skiprecord()) {
        dprintfx(D::ALWAYS, "%s: Error receiving acknowledgement for step %s.\n", prog,
                 stepId_.c_str());
        setStatus(0);
        return;
    }
    // A refusal is a completed exchange: it is logged and the status is not set to 0, unlike the
    // broken exchanges above.
    if (ack == -1) {
        dprintfx(D::ALWAYS, "%s: Negative acknowledgement received for step %s.\n", prog,
                 stepId_.c_str());
        return;
    }
    dprintfx(kJobFlow, "%s: ACCT_UPDATE: %s acknowledgement received.\n", prog, stepId_.c_str());
}

int AcctUpdateCommand::reInit(int) {
    Startd *d = Startd::theStartd;
    if (!d || d->shuttingDown() || !report_ || !report_->isTerminated()) return kGiveUp;
    return kRetry;
}

CompleteJobOutboundTransaction::CompleteJobOutboundTransaction(StartdStep *step)
    : StartdOutboundTransaction(89, ZQ_SOCKET_STREAM, step) {}

// The transaction number is the whole message; the record is empty and no answer is read.
void CompleteJobOutboundTransaction::do_command() {
    stream_->encode();
    if (!stream_->endofrecord(1)) setStatus(0);
}

int CompleteJobOutboundTransaction::reInit(int) {
    // The starter cannot be told that its step is complete: the step is
    // killed instead.
    if (Startd::theStartd && step_) Startd::theStartd->starterTable().terminate_job(0, step_->id());
    return kGiveUp;
}

PingOutboundTransaction::PingOutboundTransaction(StartdStep *step, int pid)
    : StartdOutboundTransaction(75, ZQ_SOCKET_STREAM, step), pid_(pid) {}

// The value of the answer is not examined: that a record came back shows the starter is alive.
// After that the step's state is collected again and, if the pid still fits, the starter is put
// under watch.
void PingOutboundTransaction::do_command() {
    int answer = -1;
    stream_->encode();
    if (!stream_->endofrecord(1)) {
        setStatus(0);
        return;
    }
    stream_->decode();
    if (!stream_->skiprecord() || !stream_->route(answer) || !stream_->skiprecord()) {
        setStatus(0);
        return;
    }
    Startd *d = Startd::theStartd;
    if (!d) return;
    {
        // The test and the raise of the count happen under one hold of the lock, so a shutdown
        // that sets its flag under the write lock cannot slip in between them.
        SemaphoreReadGuard shutdown(d->shutdown_lock);
        if (d->shuttingDown()) return;
        d->incrShutdownActiveCount();
    }
    collected();
    // The starter that answered is a previous daemon's, not our child.
    if (!(step_->startdFlags() & StartdStep::SF_RECOVERY_STARTER) &&
        step_->starterPid() == pid_ && !step_->isTerminated())
        d->starterTable().watchTakenOver(step_, pid_);
}

// The children's lock is released before the status lock is taken, so the two are not nested here.
// A nonzero result from the collection leaves the status unprocessed.
void PingOutboundTransaction::collected() {
    {
        SemaphoreWriteGuard children(step_->childrenStatusLock);
        if (step_->reCollectHierStatus() != 0) return;
    }
    SemaphoreWriteGuard status(step_->statusLock);
    step_->processStatus();
}

// The ping itself is not repeated. A step that has ended gets its state collected, and a step
// without SF_RECOVERY_STARTER gets a new starter through recover_starter, unless the daemon is
// shutting down.
int PingOutboundTransaction::reInit(int) {
    if (step_->isTerminated()) {
        collected();
        return kGiveUp;
    }
    if (step_->startdFlags() & StartdStep::SF_RECOVERY_STARTER) return kGiveUp;
    Startd *d = Startd::theStartd;
    if (!d) return kGiveUp;
    SemaphoreReadGuard shutdown(d->shutdown_lock);
    if (d->shuttingDown()) return kGiveUp;
    // Taken inside the shutdown lock, and both are held through recover_starter; code that needs
    // the two must keep this order.
    SemaphoreWriteGuard stepLock(step_->stepLock());
    step_->recover_starter();
    return kGiveUp;
}

// A host with no machine object is reached through the general route to its job-queue daemon. The
// reference from find_machine is held until the transaction has been queued.
void queueStatusTo(const string &host, OutboundTransAction *t) {
    static const char *const label = "void StartdStep::processStatusAlways()";
    ZqMachine *machine = Machine::find_machine(host, 1);
    if (!machine) {
        Routes::queueToDaemon(host, ZQ_ROUTE_SCHEDD, t);
        return;
    }
    machine->queueStatus(t);
    machine->rel_ref(label);
}
