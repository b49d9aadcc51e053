/*
 * Carries out the job-queue daemon's orders on one step: kill, verify, vacate, preempt and resume.
 * Each command begins with readStepId, which reads the id and checks the sender, and stops with
 * status 0 when that fails. Kill, verify and vacate then send an answer, while preempt and resume
 * act without one. An entry obtained from the starter table is held by reference until the rel_ref
 * with the same label, so any new early return after getEntry must release it too.
 */
#include "startd/commands/JobOrderCommands.h"

#include <cerrno>
#include <ctime>

#include "runtime/base/Log.h"
#include "runtime/store/StatusFile.h"
#include "runtime/stream/ZqStream.h"
#include "runtime/sync/Semaphore.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/StarterTable.h"
#include "startd/commands/StatusCommands.h"

namespace {
constexpr uint64_t kTrace = 0x20000000000ULL;
constexpr uint64_t kJobFlow = 0x100000;
constexpr const char *kVerifyLabel = "virtual void VerifyJobCommand::do_command()";
constexpr const char *kVacateLabel = "virtual void VacateJobCommand::do_command()";
constexpr const char *kPreemptLabel = "virtual void JobPreemptCommand::do_command()";
constexpr const char *kResumeLabel = "virtual void JobResumeCommand::do_command()";

// There is no null test, so Startd::theStartd must be set before a command that calls this runs.
Startd &daemon() {
    return *Startd::theStartd;
}

// The step id of an order: read, a name a status file can have, and an
// order of the step's own job-queue daemon (a refusal closes the
// connection). False ends the command.
bool readStepId(InboundTransAction &t, ZqStream &stream, string &id, const char *readFailure,
                const char *what) {
    // The id becomes part of a file name and a key into the starter table, so it is validated
    // before the sender check and before any caller uses it.
    stream.decode();
    if (!stream.route(id)) {
        dprintfx(D::ALWAYS, "%s", readFailure);
        return false;
    }
    if (!StatusFile::validStepId(id)) {
        dprintfx(D::ALWAYS, "%s: The step id \"%s\" cannot name a status file.\n", what,
                 id.c_str());
        return false;
    }
    return fromOwningSchedd(t, id, what);
}

// The id is joined to the name unchanged: directory /var/term and step c1.5.0 give
// /var/term/job_status.c1.5.0. Pass only an id that readStepId accepted.
string terminatedStatusPath(const string &id) {
    return daemon().terminatedDirectory() + "/job_status." + id;
}

// Any result of fileExists other than 1 counts as no file.
bool terminatedFileExists(const string &id) {
    return StatusFile(daemon().terminatedDirectory(), id).fileExists() == 1;
}

// For log lines only. Zero stands for an unknown time; a time that cannot be converted, or whose
// text does not fit the buffer, is printed as its plain number of seconds.
string timeText(int64_t t) {
    if (t == 0) return string("UNKNOWN");
    const time_t when = static_cast<time_t>(t);
    struct tm local;
    char text[64];
    if (!localtime_r(&when, &local) || !strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &local))
        return string::format("%lld", static_cast<long long>(t));
    return string(text);
}

// Turns the stream to sending, so every field of the order must have been read before this is
// called.
bool reply(ZqStream &stream, int answer) {
    stream.encode();
    return stream.route(answer) && stream.endofrecord(1);
}
}  // namespace

void KillJobCommand::do_command() {
    string id;
    if (!readStepId(*this, *stream_, id, "TERMINATE_JOB: Cannot read sid\n", "TERMINATE_JOB")) {
        setStatus(0);
        return;
    }
    dprintfx(kTrace, "@@@ KillJob stepid %s\n", id.c_str());
    // The answer comes from the status file in the execute directory, not from the starter table,
    // so it does not tell whether terminate_job below will find an entry.
    const int exists = StatusFile(daemon().executeDirectory(), id).fileExists() == 1 ? 1 : 0;
    if (!reply(*stream_, exists)) {
        dprintfx(D::ALWAYS, "TERMINATE_JOB: Job %s Cannot send ack. errno = %d\n", id.c_str(),
                 errno);
        setStatus(0);
    }
    // The step goes whatever became of the answer.
    daemon().starterTable().terminate_job(1, id);
}

void VerifyJobCommand::do_command() {
    string id;
    if (!readStepId(*this, *stream_, id, "VERIFY_JOB: Cannot read step id\n", "VERIFY_JOB")) {
        setStatus(0);
        return;
    }
    // The dispatch time is read as an int, the width the sender uses, and widened afterwards to
    // compare with the 64-bit times kept by the step and its file.
    int received = 0;
    if (!stream_->route(received)) {
        dprintfx(D::ALWAYS, "VERIFY_JOB: Cannot read dispatch time for step %s\n", id.c_str());
        setStatus(0);
        return;
    }
    dprintfx(kTrace, "@@@ VerifyJob stepid %s\n", id.c_str());
    const int64_t dispatch = received;
    StartdStep *step = daemon().starterTable().getEntry(id, kVerifyLabel);
    int answer = 0;
    // With 1000 received, an active step dispatched at 1000 gives 2 no chance and answers 1; one
    // dispatched at 900 answers 0 and is killed below. With no active step, a terminated file that
    // records 1000 answers 2. The file is not looked at while the step is in the table.
    if (step && step->dispatchTime() == dispatch) {
        answer = 1;
    } else if (!step) {
        StatusFile file(daemon().terminatedDirectory(), id);
        int64_t ended = 0;
        if (file.fileExists() == 1 &&
            file.restoreInt64(StartdStep::REC_DISPATCH_TIME, ended) == StatusFile::OK &&
            ended == dispatch)
            answer = 2;
    }
    // The follow-up depends on the answer having gone out: after a failed send nothing is
    // processed, rebuilt or killed here.
    if (!reply(*stream_, answer)) {
        dprintfx(D::ALWAYS, "VERIFY_JOB: Job %s Cannot send ack. errno = %d\n", id.c_str(), errno);
        setStatus(0);
    } else if (answer == 1) {
        // The guard ends with this branch, so statusLock is released before rel_ref gives up the
        // reference that keeps the step usable.
        SemaphoreWriteGuard status(step->statusLock);
        step->processStatus();
    } else if (answer == 2) {
        daemon().reconstruct_terminated_step(terminatedStatusPath(id));
    } else {
        dprintfx(D::ALWAYS, "VERIFY_JOB: Step %s (dispatched at %s) not found.\n", id.c_str(),
                 timeText(dispatch).c_str());
        // A step known under another dispatch is not the one the
        // job-queue daemon runs.
        if (step) daemon().starterTable().terminate_job(0, id);
    }
    if (step) StartdStep::rel_ref(step, kVerifyLabel);
}

void VacateJobCommand::do_command() {
    string id;
    if (!readStepId(*this, *stream_, id, "VACATE_JOB: Can't receive sid\n", "VACATE_JOB")) {
        setStatus(0);
        return;
    }
    dprintfx(kTrace, "@@@ VacateJob stepid %s\n", id.c_str());
    StartdStep *step = daemon().starterTable().getEntry(id, kVacateLabel);
    // The terminated directory is searched only when the table has no entry, so an active step is
    // never treated as ended.
    const bool ended = !step && terminatedFileExists(id);
    // The condition groups as (step || ended), so either one gives 1 and only a step that is
    // neither gives -1.
    int answer = step || ended ? 1 : -1;
    stream_->encode();
    if (!stream_->route(answer)) {
        dprintfx(D::ALWAYS, "VACATE_JOB: Job %s Can't send ack. errno = %d\n", id.c_str(), errno);
        setStatus(0);
    } else if (!stream_->endofrecord(1)) {
        dprintfx(D::ALWAYS, "VACATE_JOB: Job %s Cannot send ack. errno = %d\n", id.c_str(), errno);
        setStatus(0);
    } else if (step) {
        dprintfx(kJobFlow, "VACATE_JOB: Received vacate order for step %s.\n", id.c_str());
        // Reached only once the answer is out; a failed send leaves the step as it was.
        daemon().starterTable().vacate_order(step, nullptr);
    } else {
        dprintfx(D::ALWAYS, "VACATE_JOB: Step %s can not be found in the Starter table.\n",
                 id.c_str());
        if (ended) daemon().reconstruct_terminated_step(terminatedStatusPath(id));
    }
    if (step) StartdStep::rel_ref(step, kVacateLabel);
}

void JobPreemptCommand::do_command() {
    string id;
    if (!readStepId(*this, *stream_, id, "JOB_PREEMPT: Cannot read step_id\n", "JOB_PREEMPT")) {
        setStatus(0);
        return;
    }
    dprintfx(kTrace, "@@@ JobPreempt stepid %s\n", id.c_str());
    StartdStep *step = daemon().starterTable().getEntry(id, kPreemptLabel);
    // An unknown step is logged but does not set status 0: the order was read properly and the
    // sender expects no answer.
    if (!step) {
        dprintfx(D::ALWAYS, "JOB_PREEMPT: Unable to locate job data for step %s.\n", id.c_str());
        return;
    }
    dprintfx(kJobFlow, "JOB_PREEMPT: received preemption order for %s\n", id.c_str());
    {
        // The inner block releases the step lock before the accounting event is recorded; the
        // reference from getEntry keeps the step usable after that.
        SemaphoreWriteGuard stepGuard(step->stepLock());
        step->preempt();
    }
    // No step here has adapter windows whose failed release would vacate
    // it: the answer of preempt changes nothing more.
    daemon().starterTable().recordAcctingEvent(step, "preempt_start");
    StartdStep::rel_ref(step, kPreemptLabel);
}

void JobResumeCommand::do_command() {
    string id;
    if (!readStepId(*this, *stream_, id, "JOB_RESUME: Cannot read step_id\n", "JOB_RESUME")) {
        setStatus(0);
        return;
    }
    dprintfx(kTrace, "@@@ JobResume stepid %s\n", id.c_str());
    StartdStep *step = daemon().starterTable().getEntry(id, kResumeLabel);
    if (!step) {
        dprintfx(D::ALWAYS, "JOB_RESUME: Unable to locate job data for step %s.\n", id.c_str());
        return;
    }
    dprintfx(kJobFlow, "JOB_RESUME: received resume order for %s\n", id.c_str());
    int answer = 0;
    {
        SemaphoreWriteGuard stepGuard(step->stepLock());
        // The result is kept past the guard because vacate_order is called without this lock, as
        // in VacateJobCommand.
        answer = step->unpreempt();
    }
    // Recorded whatever unpreempt returned, so a step that is vacated next still gets its end
    // event.
    daemon().starterTable().recordAcctingEvent(step, "preempt_end");
    // A step that could not be resumed, or is ending, is vacated.
    if (answer != 0) daemon().starterTable().vacate_order(step, nullptr);
    StartdStep::rel_ref(step, kResumeLabel);
}
