/*
 * Handles what starters and job-queue daemons report or ask about a step: a status update, the end
 * of the user tasks, the removal of status files and the completion of a job. Each handler reads a
 * step id, checks that it can name a status file, and checks the sender before it changes
 * anything: the step's starter for the first two, the owning job-queue daemon for the others.
 * Steps come from the starter table with a reference that must be given back on every path.
 * Completion is passed on to a live step's starter or rebuilt from the terminated file.
 */
#include "startd/commands/StatusCommands.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/model/Machine.h"
#include "runtime/model/Status.h"
#include "runtime/net/ConnectionStream.h"
#include "runtime/net/PeerIdentity.h"
#include "runtime/net/PeerMachine.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/net/Socket.h"
#include "runtime/store/StatusFile.h"
#include "runtime/stream/ZqStream.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/StarterProcess.h"
#include "startd/commands/StatusOutbound.h"

namespace {
constexpr uint64_t kTrace = 0x20000000000ULL;
constexpr uint64_t kJobFlow = 0x100000;
constexpr const char *kStatusLabel = "virtual void StatusUpdateInboundTransaction::do_command()";
constexpr const char *kTasksLabel =
    "virtual void UserTasksTerminatedInboundTransaction::do_command()";
constexpr const char *kCompleteLabel = "virtual void CompleteJobInboundCommand::do_command()";

// An empty first name matches nothing, so a sender that could not be resolved does not equal an
// owner that is empty too.
bool sameHost(const string &a, const string &b) {
    return !a.empty() && strcasecmpx(a.c_str(), b.c_str()) == 0;
}

// The job-queue daemon that owns the step: the active step's, else the
// one its terminated status file names, else the one its id begins with.
string owningSchedd(const string &stepId) {
    static const char *const label = "string owningSchedd(const string&)";
    Startd *d = Startd::theStartd;
    // The host is copied into a string before the reference is given back, because the step may
    // not outlive it.
    if (StartdStep *step = d->starterTable().getEntry(stepId, label)) {
        string host = step->job() ? step->job()->scheddHost() : string();
        StartdStep::rel_ref(step, label);
        return host;
    }
    StatusFile file(d->terminatedDirectory(), stepId);
    string host;
    // restoreString answers 0 on success. A missing file or an unreadable record falls through to
    // the host taken from the step id.
    if (file.fileExists() && file.restoreString(StartdStep::REC_SCHEDD_HOST, host) == 0)
        return host;
    return StatusFile(file.path()).host();
}

}  // namespace

// The sender must be both the step's owner and a configured job-queue daemon. On refusal the
// connection is marked broken here, but the caller still has to set its own status and return.
// Pass only an id that validStepId accepts, since the owner lookup may build a file path from it.
bool fromOwningSchedd(InboundTransAction &t, const string &stepId, const char *what) {
    string why;
    string sender = PeerMachine::of(t.peer(), why);
    string owner = owningSchedd(stepId);
    if (sameHost(sender, owner) && Startd::isConfiguredSchedd(sender)) return true;
    dprintfx(D::ALWAYS, "%s: %s is not the job-queue daemon of step %s; the request is refused.\n",
             what, sender.empty() ? "The sender" : sender.c_str(), stepId.c_str());
    if (auto *c = dynamic_cast<ConnectionStream *>(&t.stream())) c->markBroken();
    return false;
}

// A local process is judged by its pid: it must be above 1 and either be the pid the step has on
// record or be recognised as a starter of this step id. Any other kind of peer is judged by host,
// and must resolve to this machine. The caller must hold a reference to the step.
bool fromStepStarter(InboundTransAction &t, StartdStep *step) {
    const PeerIdentity &who = currentPeerIdentity();
    if (who.source == PeerIdentity::Source::LocalProcess)
        return who.pid > 1 &&
               (who.pid == step->starterPid() ||
                StarterProcess::isStarterOf(static_cast<int>(who.pid), step->id()));
    string why;
    return sameHost(PeerMachine::of(t.peer(), why), Socket::localHostName());
}

void StatusUpdateInboundTransaction::do_command() {
    Startd *d = Startd::theStartd;
    string stepId;
    stream_->decode();
    if (!stream_->route(stepId)) {
        dprintfx(D::ALWAYS, "%s: Error routing step id from starter.\n", kStatusLabel);
        setStatus(0);
        return;
    }
    dprintfx(kTrace, "@@@ StatusUpdateInboundTransaction stepid %s\n", stepId.c_str());
    // An id that cannot name a status file is not looked up; it is treated like an unknown step.
    StartdStep *step = StatusFile::validStepId(stepId)
                           ? d->starterTable().getEntry(stepId, kStatusLabel)
                           : nullptr;
    // 1 for a step found in the table, -1 otherwise. An unknown step does not end the exchange, so
    // the starter still gets its answer.
    int answer = 1;
    if (!step) {
        dprintfx(D::ALWAYS, "%s: Cannot locate step with id=%s for status update.\n", kStatusLabel,
                 stepId.c_str());
        answer = -1;
    }
    std::vector<char> buffer;
    // Read even when the step is unknown, because the starter sends the buffer before it waits for
    // the answer.
    if (!stream_->routeBytes(buffer)) {
        dprintfx(D::ALWAYS, "%s: Cannot receive step %s status buffer from starter.\n",
                 kStatusLabel, stepId.c_str());
        if (step) StartdStep::rel_ref(step, kStatusLabel);
        setStatus(0);
        return;
    }
    // Checked before the buffer is decoded, so a refused report never reaches the step. No answer
    // is sent; the connection is marked broken instead.
    if (step && !fromStepStarter(*this, step)) {
        dprintfx(D::ALWAYS,
                 "%s: Process %d is not the starter of step %s; the status is refused.\n",
                 kStatusLabel, static_cast<int>(currentPeerIdentity().pid), stepId.c_str());
        StartdStep::rel_ref(step, kStatusLabel);
        if (auto *c = dynamic_cast<ConnectionStream *>(stream_)) c->markBroken();
        setStatus(0);
        return;
    }
    if (step) {
        // The report is decoded into a scratch step; of it only this
        // machine's status is taken, and only from a report of this step.
        std::unique_ptr<Step> reported(new Step());
        // The buffer is moved into a memory stream, which is then read like a network record. It
        // is given the starter-to-startd route flag for command 63 before the step is decoded.
        auto memory = NetRecordStream::overMemory(std::move(buffer));
        memory->decode();
        memory->transactionCode =
            static_cast<int>(RouteFlag::make(ZQ_ROUTE_STARTER, ZQ_ROUTE_STARTD, 63));
        Element *element = reported.get();
        // The tests run in order, and the id is compared only after a successful decode. A failure
        // of any of them leaves report null below.
        bool decoded = memory->skiprecord() && Element::route_decode(*memory, element) &&
                       reported->id() == step->id();
        ZqMachine *local = Machine::find_machine(d->localMachineName(), 1);
        // The status is taken from the scratch step, which therefore has to live until update()
        // has read it.
        Status *report = decoded && local ? reported->machineStatus(local) : nullptr;
        if (local) local->rel_ref(kStatusLabel);
        {
            // Lock order: statusLock first, then the step lock. The step lock is dropped at the
            // end of the inner block, so receive_status runs under statusLock alone.
            SemaphoreWriteGuard statusLock(step->statusLock);
            bool received = false;
            {
                SemaphoreWriteGuard stepLock(step->stepLock());
                Status *s = step->localStatus();
                if (!s) {
                    dprintfx(D::ALWAYS, "%s: No status object found for %s.\n", kStatusLabel,
                             stepId.c_str());
                } else if (!report) {
                    dprintfx(D::ALWAYS, "%s: Error routing step %s.\n", kStatusLabel,
                             stepId.c_str());
                    s->clearMessages();
                } else {
                    int before = s->state();
                    s->update(*report);
                    // The previous state is the one this daemon had. The
                    // starter has kept the report in the status file.
                    int now = s->state();
                    // update() has already brought in the new state, so the old one is set again
                    // and then the new one, to make the change start from this daemon's own state:
                    // with 2 before and 4 reported, the calls are state(2) and state(4). The file
                    // is detached meanwhile so that neither call writes to it, and must be
                    // attached again afterwards.
                    StatusFile *file = s->statusFile();
                    s->statusFile(nullptr);
                    s->state(before);
                    s->state(now);
                    s->statusFile(file);
                    dprintfx(0x100000, "JOB_STATUS: Status %s, received from Step id %s.\n",
                             Status::stateName(now), stepId.c_str());
                    received = true;
                }
            }
            // Called only when a report was applied; a missing status object or a failed decode
            // leaves the table out of it.
            if (received) d->starterTable().receive_status(step);
        }
        // The step may leave the table above: the reference goes last.
        StartdStep::rel_ref(step, kStatusLabel);
    }
    stream_->encode();
    if (!stream_->route(answer) || !stream_->endofrecord(1)) {
        dprintfx(D::ALWAYS, "%s: Error sending acknowledgement routing step %s.\n", kStatusLabel,
                 stepId.c_str());
        setStatus(0);
    }
}

void UserTasksTerminatedInboundTransaction::do_command() {
    Startd *d = Startd::theStartd;
    string stepId;
    stream_->decode();
    if (!stream_->route(stepId)) {
        dprintfx(D::ALWAYS, "%s: Error routing step id from starter.\n", kTasksLabel);
        setStatus(0);
        return;
    }
    dprintfx(kTrace, "@@@ UserTasksTerminatedInboundTransaction stepid %s\n", stepId.c_str());
    int answer = 1;
    // The answer goes out before the step is looked up, so it is 1 for any id and tells only that
    // the notice arrived. A failure to send it is logged and the notice is still acted on.
    stream_->encode();
    if (!stream_->route(answer) || !stream_->endofrecord(1))
        dprintfx(D::ALWAYS, "%s: Error sending acknowledgement routing.\n", kTasksLabel);
    StartdStep *step =
        StatusFile::validStepId(stepId) ? d->starterTable().getEntry(stepId, kTasksLabel) : nullptr;
    if (!step) return;
    if (fromStepStarter(*this, step)) {
        dprintfx(D::ALWAYS,
                 "Notification of user tasks termination received from Starter for job step %s\n",
                 stepId.c_str());
        // The guard ends with this branch, so the step lock is free before the reference is given
        // back below.
        SemaphoreWriteGuard stepLock(step->stepLock());
        step->change_state(StartdStep::STARTD_JOB_TASKS_ENDED);
    } else {
        dprintfx(D::ALWAYS,
                 "%s: Process %d is not the starter of step %s; the notice is "
                 "ignored.\n",
                 kTasksLabel, static_cast<int>(currentPeerIdentity().pid), stepId.c_str());
    }
    StartdStep::rel_ref(step, kTasksLabel);
}

void RmStartdFilesInboundTransaction::do_command() {
    stream_->decode();
    if (!stream_->route(stepId_)) {
        dprintfx(D::ALWAYS, "REMOVE_FILES: Cannot read step id\n");
        setStatus(0);
        return;
    }
    dprintfx(kTrace, "@@@ RmStartdFilesInboundTransaction stepid %s\n", stepId_.c_str());
    // Comes before the owner check, which may itself use the id to open a status file.
    if (!StatusFile::validStepId(stepId_)) {
        dprintfx(D::ALWAYS, "REMOVE_FILES: The step id \"%s\" cannot name a status file.\n",
                 stepId_.c_str());
        return;
    }
    if (!fromOwningSchedd(*this, stepId_, "REMOVE_FILES")) {
        setStatus(0);
        return;
    }
    Startd::theStartd->delete_status_files(stepId_);
}

void CompleteJobInboundCommand::do_command() {
    Startd *d = Startd::theStartd;
    stream_->decode();
    if (!stream_->route(stepId_)) {
        dprintfx(D::ALWAYS, "COMPLETE_JOB: Cannot read Step id. errno = %d\n", errno);
        setStatus(0);
        return;
    }
    dprintfx(kTrace, "@@@ CompleteJobInboundCommand stepid %s\n", stepId_.c_str());
    dprintfx(kJobFlow, "COMPLETE_JOB: received transaction from schedd for step %s.\n",
             stepId_.c_str());
    if (!StatusFile::validStepId(stepId_)) {
        dprintfx(D::ALWAYS, "COMPLETE_JOB: The step id \"%s\" cannot name a status file.\n",
                 stepId_.c_str());
        setStatus(0);
        return;
    }
    if (!fromOwningSchedd(*this, stepId_, "COMPLETE_JOB")) {
        setStatus(0);
        return;
    }
    StartdStep *step = d->starterTable().getEntry(stepId_, kCompleteLabel);
    const string terminatedPath = StatusFile::fileName(d->terminatedDirectory(), stepId_);
    // 0 for a step that is not known here, 1 for one still in the starter table, 2 for one of
    // which only the terminated status file is left. The table is asked first, so a live step
    // gives 1 even if such a file exists.
    int answer = 0;
    if (step) {
        answer = 1;
    } else {
        struct stat st {};
        if (stat(terminatedPath.c_str(), &st) == 0) {
            answer = 2;
            dprintfx(D::ALWAYS, "COMPLETE_JOB: Step %s has already terminated.\n", stepId_.c_str());
        } else {
            dprintfx(D::ALWAYS, "COMPLETE_JOB: Unable to locate job data for step %s.\n",
                     stepId_.c_str());
        }
    }
    stream_->encode();
    if (!stream_->route(answer) || !stream_->endofrecord(1))
        dprintfx(D::ALWAYS, "EXEC_START: Can't send ack. errno = %d\n", errno);
    // The work follows the answer, so the job-queue daemon does not wait for it. For 1 the order
    // is queued to the step's starter; for 2 the step is rebuilt from its file; for 0 there is
    // nothing to do.
    if (answer == 1) {
        step->unixStreamQueue()->enQueue(new CompleteJobOutboundTransaction(step));
    } else if (answer == 2) {
        d->reconstruct_terminated_step(terminatedPath);
    }
    // Given back only after the order has been queued, since step is used up to that point.
    if (step) StartdStep::rel_ref(step, kCompleteLabel);
}
