/*
 * Carries out the starter's requests to the startd and the schedd over a record stream and turns
 * failures into the starter's return code. A do_command() encodes its request, then switches the
 * stream to decode where an answer is due; a transport error clears status_ to fail the attempt.
 * reInit() counts the failures and chooses between another try and giveUp(), which sets the return
 * code. A refusal by the other side sets kFailed at once and leaves status_ alone. The step's
 * status differs in that its constructor does the encoding and do_command() sends the stored
 * bytes.
 */
#include "starter/StarterOutbound.h"

#include <unistd.h>

#include <cerrno>

#include "runtime/base/Catalog.h"
#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/model/Status.h"
#include "runtime/model/Step.h"
#include "runtime/net/MachineQueue.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/security/Credential.h"
#include "runtime/store/FileDesc.h"
#include "runtime/store/NetFile.h"
#include "runtime/stream/ZqStream.h"
#include "starter/JobMgr.h"
#include "starter/Starter.h"

namespace {
// The format takes the step id, then the queue's identity. On a ByPath queue the count returns to
// 0, so that the move to TCP starts with the full number of tries; another kind of queue, or none,
// means failure. Without a Starter only the log line results and the count stays.
void giveUp(const char *format, MachineQueue *q, int &failures) {
    string where = q ? q->identity() : string();
    dprintfx(D::ALWAYS, format, Starter::step_id, where.c_str());
    if (!Starter::theStarter) return;
    if (q && q->queueKind() == MachineQueue::ByPath) {
        failures = 0;
        Starter::theStarter->setReturnCode(Starter::kRetryOverTcp);
    } else {
        Starter::theStarter->setReturnCode(Starter::kFailed);
    }
}
}  // namespace

StarterOutboundTransaction::StarterOutboundTransaction(int number, const char *name, int maxRetries)
    : OutboundTransAction(number, ZQ_SOCKET_STREAM), name_(name), maxRetries_(maxRetries) {
    setRouteSource(ZQ_ROUTE_STARTER);
    setRouteTarget(ZQ_ROUTE_STARTD);
}

// The argument is not used; the count is kept in failures_. With maxRetries_ at 3, failures 1 to 3
// return kRetry and the 4th gives up, which makes four tries on one channel.
int StarterOutboundTransaction::reInit(int) {
    ++failures_;
    dprintfx(D::ALWAYS, "%s %s outbound transaction failed, retry_count=%d.\n", Starter::step_id,
             name_, failures_);
    if (failures_ <= maxRetries_) return kRetry;
    // Formatted twice: the doubled percent signs come out as two plain %s here, which giveUp()
    // then fills with the step id and the queue's identity.
    string format =
        string::format("%%s Failed to transmit %s outbound transaction to %%s.\n", name_);
    giveUp(format.c_str(), queue(), failures_);
    return kGiveUp;
}

// errno is read here, so a caller must not do anything that could change it between the failing
// operation and this call. Formats must name the step id first and errno second.
void StarterOutboundTransaction::failed(const char *format) {
    if (format) dprintfx(D::ALWAYS, format, Starter::step_id, errno);
    status_ = 0;
}

AvailableStarterOutboundTransaction::AvailableStarterOutboundTransaction()
    : StarterOutboundTransaction(129, "AvailableStarter") {}

// This exchange ends with the request: no answer is read, so success means only that the record
// was sent.
void AvailableStarterOutboundTransaction::do_command() {
    int pid = static_cast<int>(getpid());
    dprintfx(D::ALWAYS, "Sending starter pid %d.\n", pid);
    stream_->encode();
    if (!stream_->route(pid) || !stream_->endofrecord(1)) {
        dprintfx(D::ALWAYS, " could not send Starter Pid %d, errno=%d.\n", pid, errno);
        status_ = 0;
    }
}

SendJobStepOutboundTransaction::SendJobStepOutboundTransaction(const string &stepId, Job *job)
    : StarterOutboundTransaction(88, "SendJobStep"), stepId_(stepId), job_(job) {}

// Four records pass in a fixed order: the step id out, a flag in, the job in, an acknowledgement
// out. Each change of direction needs its encode() or decode() first.
void SendJobStepOutboundTransaction::do_command() {
    dprintfx(D::ALWAYS, "%s Sending request for job step, %s.\n", Starter::step_id,
             stepId_.c_str());
    stream_->encode();
    if (!stream_->route(stepId_) || !stream_->endofrecord(1))
        return failed("%s GetStep failed, could not send job step id, errno=%d.\n");
    int flag = 0;
    stream_->decode();
    if (!stream_->route(flag) || !stream_->skiprecord())
        return failed("%s Could not receive ack of step id from the Startd, errno=%d.\n");
    // A 0 is a valid answer rather than a transport error, so status_ stays as it is and no job is
    // read; the refusal shows in the return code.
    if (flag == 0) {
        dprintfx(D::ALWAYS, "%s Request for job step from Startd failed.\n", Starter::step_id);
        if (Starter::theStarter) Starter::theStarter->setReturnCode(Starter::kFailed);
        return;
    }
    // The job is decoded into the caller's object, which must therefore outlive the transaction.
    Element *element = job_;
    if (!stream_->route(element) || !stream_->skiprecord())
        return failed("%s Could not receive job step from Startd.\n");
    JobStep::Cursor c;
    Step *step = job_->getFirstJobStep(c);
    if (step && step->number_of_networks() > 0 && Starter::theStarter)
        Starter::theStarter->setNetworkCount(step->number_of_networks());
    // The job has already arrived, so a failure to acknowledge it is logged without failing the
    // attempt.
    int one = 1;
    stream_->encode();
    if (!stream_->route(one) || !stream_->endofrecord(1))
        dprintfx(D::ALWAYS, "Job -.-.- could not send ack to Startd.\n");
}

// Ten retries instead of the default three: the 11th failure gives up.
UserTasksTerminatedOutboundTransaction::UserTasksTerminatedOutboundTransaction(const string &stepId)
    : StarterOutboundTransaction(117, "UserTasksTerminated", 10), stepId_(stepId) {}

void UserTasksTerminatedOutboundTransaction::do_command() {
    dprintfx(D::ALWAYS, "%s Sending UserTasksTerminatedTx to startd.\n", Starter::step_id);
    stream_->encode();
    if (!stream_->route(stepId_) || !stream_->endofrecord(1))
        return failed("%s Could not send step id to Startd, errno=%d.\n");
    int ack = 0;
    if (!receive_ack(ack))
        return failed("%s Could not receive ack of step id from the Startd, errno=%d.\n");
}

GetCredentialsOutboundTransaction::GetCredentialsOutboundTransaction(Credential *credential,
                                                                     const string &stepId)
    : StarterOutboundTransaction(81, "GetCredentials"), credential_(credential), stepId_(stepId) {
    // Replaces the startd target that the base constructor has set.
    setRouteTarget(ZQ_ROUTE_SCHEDD);
}

void GetCredentialsOutboundTransaction::do_command() {
    dprintfx(D::ALWAYS, "%s Sending request for credentials to Schedd\n", Starter::step_id);
    stream_->encode();
    if (!stream_->route(stepId_) || !stream_->endofrecord(1))
        return failed("%s GetCredentials failed, could not send step id to Schedd, errno=%d.\n");
    // What comes back is a claim like the job's own: the user is resolved
    // on this machine before anything runs as the user.
    Credential received;
    Element *element = &received;
    stream_->decode();
    if (!stream_->route(element) || !stream_->skiprecord())
        return failed("%s Error receiving credentials, errno =%d.\n");
    // Only the flags are taken over, and only when both user names agree; otherwise the caller's
    // credential stays unchanged.
    if (credential_ && received.userName() == credential_->userName())
        credential_->setFlags(received.flags());
    dprintfx(D::ALWAYS, "%s Received credentials.\n", Starter::step_id);
}

GetExecutableOutboundTransaction::GetExecutableOutboundTransaction(const string &stepId, int fd,
                                                                   const string &path,
                                                                   string &error)
    : StarterOutboundTransaction(59, "GetExecutable"),
      stepId_(stepId),
      fd_(fd),
      path_(path),
      error_(error) {
    setRouteTarget(ZQ_ROUTE_SCHEDD);
}

// The schedd answers the step id with a size record, and the file's contents follow only when that
// size is not 0.
void GetExecutableOutboundTransaction::do_command() {
    dprintfx(D::ALWAYS, "%s Sending request for executable to Schedd\n", Starter::step_id);
    stream_->encode();
    if (!stream_->route(stepId_) || !stream_->endofrecord(1))
        return failed("%s GetExecutable failed, could not send job step id to Schedd, errno=%d.\n");
    int size = 0;
    stream_->decode();
    if (!stream_->route(size) || !stream_->skiprecord())
        return failed("%s Could not receive ack of step id from the Schedd, errno=%d.\n");
    if (size == 0) {
        dprintfx(D::ALWAYS, "%s Schedd could not locate executable for step, %s.\n",
                 Starter::step_id, stepId_.c_str());
        if (Starter::theStarter) Starter::theStarter->setReturnCode(Starter::kFailed);
        return;
    }
    // A retry starts the file again.
    if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) return failed(nullptr);
    dprintfx(D::ALWAYS, "%s Opened executable file, %s\n", Starter::step_id, path_.c_str());
    // The duplicate shares its offset with fd_, so writing begins at the position 0 set above.
    FileDesc file(dup(fd_));
    NetFile transfer(path_, file, *stream_);
    int64_t got = transfer.receiveFile();
    if (got < 0 || !stream_->skiprecord())
        return failed("%s Error receiving executable file, errno =%d.\n");
    dprintfx(D::ALWAYS, "%s Received executable file, received %lld bytes.\n", Starter::step_id,
             static_cast<long long>(got));
}

// Takes the snapshot of the step. A null step, or a failure to encode, leaves buffer_ empty and
// buffered() false, which the caller can test before sending. Without a status record the name of
// state 0 is used in the log.
StarterStatusOutboundTransaction::StarterStatusOutboundTransaction(Step *step, JobMgr *mgr)
    : OutboundTransAction(63, ZQ_SOCKET_STREAM), step_(step), mgr_(mgr) {
    setRouteSource(ZQ_ROUTE_STARTER);
    setRouteTarget(ZQ_ROUTE_STARTD);
    stepId_ = step ? step->id() : string();
    Status *status = mgr ? mgr->statusMgr().statusRec() : nullptr;
    stateName_ = Status::stateName(status ? status->state() : 0);
    dprintfx(D::ALWAYS, "%s Preparing step buffer to send %s status to Startd\n", Starter::step_id,
             stateName_);
    auto memory = NetRecordStream::overMemory();
    memory->encode();
    // The memory stream carries the code of this very transaction, 63 from starter to startd,
    // while the step is encoded, and is set back to 0 afterwards.
    memory->transactionCode =
        static_cast<int>(RouteFlag::make(ZQ_ROUTE_STARTER, ZQ_ROUTE_STARTD, 63));
    Element *element = step;
    buffered_ = step && memory->route(element) && memory->endofrecord(1);
    memory->transactionCode = 0;
    if (!buffered_)
        dprintfx(D::ALWAYS, "%s Failed to buffer step.\n", Starter::step_id);
    else
        buffer_ = memory->buffer();
}

// Reads stepId_ and buffer_ but not step_, so a retry repeats the same bytes even if the step has
// changed since.
void StarterStatusOutboundTransaction::do_command() {
    dprintfx(D::ALWAYS, "%s Sending %s status to Startd\n", Starter::step_id, stateName_);
    const char *prog = programName();
    stream_->encode();
    if (!stream_->route(stepId_)) {
        dprintfx(D::ALWAYS, 28, 56, "%1$s: 7628-426 Cannot send step id %2$s.\n", prog,
                 stepId_.c_str());
        status_ = 0;
        return;
    }
    if (!stream_->routeBytes(buffer_)) {
        dprintfx(D::ALWAYS, 28, 54, "%1$s: 7628-424 Cannot send step %2$s.\n", prog,
                 stepId_.c_str());
        status_ = 0;
        return;
    }
    if (!stream_->endofrecord(1)) {
        dprintfx(D::ALWAYS, 28, 55, "%1$s: 7628-425 Cannot send end of record for step %2$s.\n",
                 prog, stepId_.c_str());
        status_ = 0;
        return;
    }
    if (!receive_ack(ack_)) {
        dprintfx(D::ALWAYS, 28, 57,
                 "%1$s: 7628-427 Error receiving acknowledgement for step %2$s.\n", prog,
                 stepId_.c_str());
        status_ = 0;
    }
}

// The same rule as in StarterOutboundTransaction::reInit(), repeated because this class derives
// directly from OutboundTransAction: the 4th failure gives up.
int StarterStatusOutboundTransaction::reInit(int) {
    ++failures_;
    dprintfx(D::ALWAYS, "%s Status outbound transaction failed, retry_count=%d.\n",
             Starter::step_id, failures_);
    if (failures_ <= maxRetries_) return kRetry;
    giveUp("%s Failed to transmit status outbound transaction to %s.\n", queue(), failures_);
    return kGiveUp;
}
