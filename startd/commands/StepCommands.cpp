/*
 * Takes a step from the job-queue daemon and hands its job to the starter that will run it. Each
 * request is checked against who the peer proves to be, and what it says about itself is treated
 * as a claim. A start order is decoded, checked and answered before the step enters the starter
 * table, from which later requests find it by id. A starter then names its step and receives the
 * job, while an idle pool starter announces its pid to the table. Waits for a step or pool lock
 * are made after giving up the global thread control, so that other transactions can go on.
 */
#include "startd/commands/StepCommands.h"

#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/model/Machine.h"
#include "runtime/net/ConnectionStream.h"
#include "runtime/net/PeerIdentity.h"
#include "runtime/net/PeerMachine.h"
#include "runtime/store/StatusFile.h"
#include "runtime/stream/ZqStream.h"
#include "runtime/sync/Thread.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/StepStart.h"

namespace {
constexpr uint64_t kTrace = 0x20000000000ULL;
constexpr const char *kJobStartLabel = "virtual void JobStartInboundTransaction::do_command()";
constexpr const char *kSendJobStepLabel =
    "virtual void SendJobStepInboundTransaction::do_command()";

// Refuses the request as the command filter does and ends the connection.
void refuseAndClose(ZqStream &stream) {
    dprintfx(0x88, 28, 1, "%1$s: Filter prevented transaction from executing.\n", programName());
    // A stream that is not a connection has nothing to mark, and the refusal is then just logged.
    if (auto *c = dynamic_cast<ConnectionStream *>(&stream)) c->markBroken();
}

// An empty name matches nothing, not even another empty one, so a job without a job-queue host
// cannot pass as the sender's.
bool sameHost(const string &a, const string &b) {
    return !a.empty() && strcasecmpx(a.c_str(), b.c_str()) == 0;
}
}  // namespace

// Returns 1 to refuse and 0 to admit. It leaves the proved host in sender_, which do_command
// compares with the job's own, so the filter has to run first.
int JobStartInboundTransaction::commandFilter() {
    if (InboundStartd::commandFilter()) return 1;
    string why;
    sender_ = PeerMachine::of(peer(), why);
    if (!sender_.empty() && Startd::isConfiguredSchedd(sender_)) return 0;
    dprintfx(D::ALWAYS, "JOB_START: %s is not a configured job-queue daemon%s%s.\n",
             sender_.empty() ? "The sender" : sender_.c_str(), why.empty() ? "" : ": ",
             why.c_str());
    // Cleared on refusal, so that a host which is proved but not configured is not left behind as
    // an accepted sender.
    sender_.clear();
    if (auto *c = dynamic_cast<ConnectionStream *>(&stream())) c->markBroken();
    return 1;
}

void JobStartInboundTransaction::set_thread_control() {
    Thread::loseControl();
}

// The order of the steps matters: decode the job, settle the answer, send it, and enter the step
// in the table only after the send has worked. The sender thus does not have a step running here
// whose acceptance could not be sent.
void JobStartInboundTransaction::do_command() {
    Startd *d = Startd::theStartd;
    dprintfx(D::ALWAYS, "JOB_START: Received start order from %s.\n",
             peer() ? peer()->name().c_str() : sender_.c_str());
    dprintfx(kTrace, "@@@ JobStartInboundTransaction machine %s\n", sender_.c_str());
    // This reference is held through the whole command and dropped on either way out; step is
    // reached through the job and must not be used after that.
    Job *job = Job::createNew(kJobStartLabel);
    Element *element = job;
    stream_->decode();
    if (!Element::route_decode(*stream_, element)) {
        dprintfx(D::ALWAYS, "JOB_START: Cannot receive job from %s.\n", sender_.c_str());
        job->rel_ref(kJobStartLabel);
        setStatus(0);
        return;
    }
    JobStep::Cursor cursor = nullptr;
    auto *step = dynamic_cast<StartdStep *>(job->getFirstJobStep(cursor));
    // The answer unless a check below replaces it, so a branch that merely logs also refuses the
    // step.
    int answer = StepStart::kFailed;
    if (!step) {
        dprintfx(D::ALWAYS, "JOB_START: The Job received has no steps.\n");
    } else if (!StatusFile::validStepId(step->id())) {
        // step stays set here so that the log can name it; the answer kFailed is what keeps it out
        // of the table.
        dprintfx(D::ALWAYS, "JOB_START: The step id \"%s\" cannot name a status file; the step "
                 "is not accepted.\n",
                 step->id().c_str());
    } else if (!sameHost(job->scheddHost(), sender_)) {
        // What the request says about its owner is a claim: only the
        // job-queue daemon that sent it may start it.
        dprintfx(D::ALWAYS,
                 "JOB_START: Step %s belongs to the job-queue daemon on %s, not to the sender %s; "
                 "the step is not accepted.\n",
                 step->id().c_str(), job->scheddHost().c_str(), sender_.c_str());
        step = nullptr;
    } else {
        StepStart::logReceived(step);
        if (step->initialize(d->executeDirectory()) == 0)
            answer = StepStart::accept_start_job_request(step);
        else
            step = nullptr;
    }
    stream_->encode();
    if (!stream_->route(answer) || !stream_->endofrecord(1)) {
        // Removes the record of a step that will not be started. The file of a step that was
        // ignored or rejected is left alone.
        if (step && answer == StepStart::kAccepted) std::remove(step->statusFile()->path().c_str());
        dprintfx(D::ALWAYS, "JOB_START: Step %s Can't send ack. errno = %d. Step will not be "
                 "started.\n",
                 step ? step->id().c_str() : "(none)", errno);
        setStatus(0);
    } else if (step && answer == StepStart::kAccepted) {
        // A step the table refuses is rejected by the table.
        step->setNetworkTaskIds(StartdStep::rowTaskIds(*step));
        // The local networks are built only for a step the table has taken, which it says with 1.
        if (d->starterTable().addEntry(step, true) == 1) step->buildLocalNetworks();
    }
    job->rel_ref(kJobStartLabel);
}

// Checks just the kind of connection; whether the process is the step's own starter can be decided
// once do_command has read the step id.
int SendJobStepInboundTransaction::commandFilter() {
    if (InboundStartd::commandFilter()) return 1;
    // The job holds the user's environment and arguments: it goes to the
    // process the kernel names on the Unix socket, never to whoever
    // reaches the TCP port.
    if (currentPeerIdentity().source == PeerIdentity::Source::LocalProcess) return 0;
    dprintfx(D::ALWAYS,
             "SEND_JOB_STEP: A step's job is sent to its starter over the Unix socket only; the "
             "request over the network is refused.\n");
    if (auto *c = dynamic_cast<ConnectionStream *>(&stream())) c->markBroken();
    return 1;
}

// The exchange has two stages: the step id is answered with 1 or 0, and after a 1 the job follows
// and the starter acknowledges it. A step that is unknown or terminated gets 0, whereas a wrong
// process gets no answer and loses its connection.
void SendJobStepInboundTransaction::do_command() {
    Startd *d = Startd::theStartd;
    string stepId;
    stream_->decode();
    if (!stream_->route(stepId)) {
        dprintfx(D::ALWAYS, "SEND_JOB_STEP: Cannot receive step id from Starter. errno = %d\n",
                 errno);
        setStatus(0);
        return;
    }
    dprintfx(kTrace, "@@@ SendJobStepCmd stepid %s\n", stepId.c_str());
    // An id that cannot name a status file is not looked up and ends as an unknown step, answered
    // 0.
    StartdStep *step = StatusFile::validStepId(stepId)
                           ? d->starterTable().getEntry(stepId, kSendJobStepLabel)
                           : nullptr;
    // Only the starter launched for the step, the process the kernel names.
    const PeerIdentity &who = currentPeerIdentity();
    bool fromStarter = false;
    if (step) {
        // A starter may ask before its spawn has returned: the step lock,
        // held by the start, makes it wait for its pid to be known. The
        // wait does not hold up every other transaction.
        Thread::loseControl();
        int starterPid;
        {
            StartdStep::Hold stepLock(*step, StartdStep::Lock::Step, kSendJobStepLabel);
            // Copied out under the lock, which is released before anything is sent to the peer.
            starterPid = step->starterPid();
        }
        fromStarter = who.pid == starterPid;
    }
    if (step && !fromStarter) {
        dprintfx(D::ALWAYS,
                 "SEND_JOB_STEP: Process %d is not the starter of step %s; the request is "
                 "refused.\n",
                 static_cast<int>(who.pid), stepId.c_str());
        StartdStep::rel_ref(step, kSendJobStepLabel);
        refuseAndClose(*stream_);
        setStatus(0);
        return;
    }
    int answer = step && !step->isTerminated() ? 1 : 0;
    if (!answer)
        dprintfx(D::ALWAYS, "SEND_JOB_STEP: Unable to locate job data for step %s.\n",
                 stepId.c_str());
    stream_->encode();
    if (!stream_->route(answer) || !stream_->endofrecord(1)) {
        dprintfx(D::ALWAYS, "%s: Error sending acknowledgement routing step %s.\n",
                 kSendJobStepLabel, stepId.c_str());
        // Keeps the job from being sent after an answer that did not go through.
        answer = 0;
        setStatus(0);
    }
    if (answer) {
        // Held over the transfer and the acknowledgement, so the job is not changed meanwhile by
        // code that takes the step lock. Such code waits as long as the starter takes to answer.
        StartdStep::Hold stepLock(*step, StartdStep::Lock::Step, kSendJobStepLabel);
        Element *element = step->job();
        int ack = 0;
        if (!stream_->route(element) || !stream_->endofrecord(1)) {
            dprintfx(D::ALWAYS, "%s: Cannot send job to Starter for step %s, errno = %d\n",
                     kSendJobStepLabel, stepId.c_str(), errno);
            setStatus(0);
        } else {
            stream_->decode();
            if (!stream_->skiprecord() || !stream_->route(ack)) {
                dprintfx(D::ALWAYS, "%s: Cannot receive ack from Starter for step %s, errno = %d\n",
                         kSendJobStepLabel, stepId.c_str(), errno);
                setStatus(0);
            } else {
                // Set after the acknowledgement has been read, whatever its value; a job that was
                // merely written does not count as received.
                step->addStartdFlags(StartdStep::SF_STARTER_HAS_JOB);
                dprintfx(D::ALWAYS, "SEND_JOB_STEP: Step %s was sent to its starter.\n",
                         stepId.c_str());
            }
        }
    }
    if (step) StartdStep::rel_ref(step, kSendJobStepLabel);
}

void AvailableStarterInboundTransaction::do_command() {
    int pid = 0;
    stream_->decode();
    if (!stream_->route(pid)) {
        dprintfx(D::ALWAYS,
                 "SEND_STARTER_STATE: Cannot receive starter pid from Starter. errno = %d\n",
                 errno);
        setStatus(0);
        return;
    }
    dprintfx(kTrace, "@@@ AvailableStarterCmd starterpid %d\n", pid);
    // The pid is a claim: the kernel names the process at the other end.
    const PeerIdentity &who = currentPeerIdentity();
    // Both tests are needed, because the pid is compared only where the peer is a local process.
    // If process 501 announces starter 500 it is refused, and the log shows -1 for a peer that is
    // not local.
    if (who.source != PeerIdentity::Source::LocalProcess || who.pid != pid) {
        dprintfx(D::ALWAYS,
                 "SEND_STARTER_STATE: Process %d cannot announce starter %d; the request is "
                 "refused.\n",
                 who.source == PeerIdentity::Source::LocalProcess ? static_cast<int>(who.pid) : -1,
                 pid);
        refuseAndClose(*stream_);
        setStatus(0);
        return;
    }
    // The pool lock may be held by the pool thread while it spawns: the
    // wait for it does not hold up every other transaction.
    Thread::loseControl();
    Startd::theStartd->starterTable().makeAvailable(pid);
}
