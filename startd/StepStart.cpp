/*
 * Takes a step from a start order to a running starter, or to a rejection with a numeric code.
 * accept_start_job_request creates the status file and settles duplicate orders; start_job_request
 * runs the start tests and, when they pass, lets jobStarts call start_job, which launches the
 * starter and saves its pid. A nonzero code goes to rejectJob, which kills a recorded starter,
 * puts the reason into the status and sends it on. jobStarts holds a share of the shutdown lock
 * and then the step lock, and gives both back before rejectJob takes locks of its own.
 */
#include "startd/StepStart.h"

#include <signal.h>

#include "runtime/base/Log.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/model/DispatchUsage.h"
#include "runtime/model/Status.h"
#include "runtime/model/Step.h"
#include "runtime/net/Socket.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "startd/StarterProcess.h"
#include "startd/commands/JobStepOutbound.h"
#include "startd/commands/StatusOutbound.h"
#include "startd/StepCpus.h"
#include "startd/StepSmt.h"
#include "runtime/model/Job.h"
#include "runtime/net/MachineQueue.h"

namespace {
constexpr const char *kRelease = "1.0";
constexpr uint64_t kConfigFlag = 0x100000;
constexpr int kPvmJob = 2;
constexpr int kNqsJob = 3;


// Launches the step's starter with the step lock held (so that the step
// cannot end meanwhile; its starter's request for the job waits, no other
// transaction does) and records it: the pid, or -1 (a starter launched is
// killed again).
int start_job(StartdStep *step) {
    Startd *d = Startd::theStartd;
    // A pid above 0 is a starter taken from the pool. If assignJobStep then fails, the step is
    // refused; no fresh starter is tried in its place.
    int pid = d->starterTable().takeAvailablePrestarter(step);
    const bool fromPool = pid > 0;
    if (fromPool) {
        dprintfx(kConfigFlag, "Step %s: Got the Tarv_starter\n", step->id().c_str());
        pid = StarterProcess::assignJobStep(pid, step->id());
    } else {
        dprintfx(kConfigFlag, "GETSTARTER: NO Pre Started Starter found.\n");
        int checkpointable = step->stepVars().checkpoint != 2 ? 1 : 0;
        auto *process = new StarterProcess(step->id(), checkpointable);
        dprintfx(kConfigFlag, "Step %s: Got the Tarv_starter\n", step->id().c_str());
        pid = process->exec_starter(d->starterPath(), d->starterCommDirectory(),
                                    d->starterDirectory());
        // The StarterProcess object is freed here only when the launch failed; after a good launch
        // it is left in existence.
        if (pid <= 0) delete process;
    }
    if (pid <= 0) return -1;
    // Recorded before the status file is written, because rejectJob finds the starter to kill
    // through starterPid.
    step->setStarterPid(pid);
    if (step->stepVars().checkpoint == 2) d->trackStarter(step->id(), pid);
    dprintfx(D::ALWAYS, "JOB_START: Step %s: Starting. Starter process id = %d\n",
             step->id().c_str(), pid);
    // This flag is read again at the step's end: processStatusAlways counts the step as active for
    // the shutdown only when it is set.
    step->setStartdFlags(StartdStep::SF_STARTED);
    StepCpus::pin(step);
    dprintfx(0x20000, "JOB_START: changing the job state to STARTD_JOB_PENDING.\n");
    step->change_state(StartdStep::STARTD_JOB_PENDING);
    dprintfx(0x20000, "JOB_START: updating accounting event.\n");
    Status *local = step->localStatus();
    DispatchUsage *usage = local ? local->dispatchUsage() : nullptr;
    // The accounting event supplies the start time; without a local status or a usage record it is
    // 0.
    const int startTime = usage ? usage->update_usage(1, string("started"), nullptr, nullptr) : 0;
    dprintfx(0x20000, "JOB_START: monitoring wall clock limits.\n");
    dprintfx(0x20000, "JOB_START: updating status file.\n");
    int rc = pid;
    // The starter and the start time reach the file in one rewrite.
    const bool keepsStartTime = local && step->masterTask();
    if (keepsStartTime) local->setStartTime(startTime);
    StatusFile *file = step->statusFile();
    const int saved = file->saveTogether([&] {
        file->saveInt(StartdStep::REC_STARTER_PID, pid);
        if (keepsStartTime) local->saveStatus(*file);
    });
    if (saved != StatusFile::OK) {
        dprintfx(D::ALWAYS, "JOB_START: %s can't to write status file, errno = %d\n",
                 step->id().c_str(), errno);
        dprintfx(D::ALWAYS, "JOB_START: job starting failed, so %s will be rejected.\n",
                 step->id().c_str());
        // A starter whose pid could not be saved must not go on running, so it is killed, and the
        // -1 makes jobStarts answer 3. The step state is already STARTD_JOB_PENDING by then.
        StarterProcess::signalStarter(pid, SIGKILL);
        d->handleIOerror();
        rc = -1;
    } else {
        dprintfx(0x20000, "JOB_START: status file has been update successfully.\n");
        if (fromPool) {
            dprintfx(0x20000, "JOB_START: send JobStepOutboundTransaction to starter.\n");
            // A pool starter was launched before it had this step, so the step is sent to it, and
            // not until the status file is saved. A starter launched above got the step id when
            // its StarterProcess was made.
            step->enQueue(new JobStepOutboundTransaction(step));
        }
    }
    dprintfx(0x20000, "JOB_START: done with rc=%d.\n", rc);
    return rc;
}

bool machineMatches(StartdStep *step) {
    static const char *const label = "int StarterTable::jobStarts(StartdStep*)";
    StartdMachine *machine = StartdMachine::local(label);
    // With no local machine there is nothing to match against, and the test passes.
    if (!machine) return true;
    bool match = machine->jobMatch(step);
    machine->rel_ref(label);
    return match;
}

// Runs the start tests in order and launches the starter when they pass; 0 means launched, another
// value is a code for rejectText. The first test that applies decides: a terminated PVM step gives
// 3, not 16.
int jobStarts(StartdStep *step) {
    static const char *const label = "int StarterTable::jobStarts(StartdStep*)";
    Startd *d = Startd::theStartd;
    dprintfx(D::LOCKS, "%s: Attempting to get share of starter shutdown lock, value = %d\n", label,
             d->shutdown_lock.value());
    // The share is held until the launch is over, so a shutdown that wants the whole lock waits
    // for it. shuttingDown is asked after the wait, since the answer may have changed meanwhile.
    d->shutdown_lock.pr();
    dprintfx(D::LOCKS, "%s: Got share of shutdown lock, value = %d\n", label,
             d->shutdown_lock.value());
    int code = 0;
    if (d->shuttingDown()) {
        code = 3;
    } else {
        StartdStep::Hold stepLock(*step, StartdStep::Lock::Step, label);
        if (step->isTerminated()) {
            dprintfx(D::ALWAYS, "The job step %s was already terminated, exiting from jobStarts()\n",
                     step->id().c_str());
            code = 3;
        } else if (step->jobType() == kPvmJob) {
            dprintfx(D::ALWAYS,
                     "The job step %s is a PVM job. Version %s of Tarvex does not support PVM.\n",
                     step->id().c_str(), kRelease);
            code = 16;
        } else if (step->jobType() == kNqsJob) {
            dprintfx(D::ALWAYS,
                     "The job step %s is an NQS job. Version %s of Tarvex for Linux does not "
                     "support NQS.\n",
                     step->id().c_str(), kRelease);
            code = 17;
        } else if (!machineMatches(step)) {
            code = 5;
        } else {
            const bool smtHandled = StepSmt::atStart(step);
            // The SMT switch comes before the launch so that the starter begins with the threads
            // as requested. If the launch fails, the node is put back while the step lock is still
            // held.
            if (start_job(step) <= 0) {
                code = 3;
                if (smtHandled) StepSmt::afterFailedStart(step);
            }
        }
    }
    dprintfx(D::LOCKS, "%s: Releasing shutdown lock, value = %d\n", label,
             d->shutdown_lock.value());
    d->shutdown_lock.v();
    return code;
}
}  // namespace

namespace {
// An early machine report, unless the cluster keeps reports to their polls.
void reportSoonUnlessPolled() {
    ZqCluster *c = ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
    if (!c || !c->eventReport()) Startd::theStartd->reportSoon();
}
}  // namespace

namespace StepStart {
void logReceived(const StartdStep *step) {
    // The test spares the date formatting when the flag is not logged.
    if (logWants(0x100000)) {
        char when[64];
        dprintfx(0x100000, "JOB_START: Step %s (dispatched at %s) received from schedd.\n",
                 step->id().c_str(), dispatchText(step->dispatchTime(), when, sizeof when));
    }
    if (step->jobKey() != -1)
        dprintfx(0x100000, "JOB_START: Step %s, is assigned job key %d.\n", step->id().c_str(),
                 step->jobKey());
}

// The result is either the constant UNKNOWN or buffer itself, so use the returned pointer and keep
// buffer alive as long as it. A text such as Thu Jan 01 00:00:00 1970 takes 25 bytes with its
// terminator; when size is too small strftime gives 0 and UNKNOWN is returned.
const char *dispatchText(int64_t when, char *buffer, size_t size) {
    if (when == 0) return "UNKNOWN";
    time_t t = static_cast<time_t>(when);
    struct tm parts {};
    if (!localtime_r(&t, &parts) || strftime(buffer, size, "%a %b %d %H:%M:%S %Y", &parts) == 0)
        return "UNKNOWN";
    return buffer;
}
// The texts for 28 and 29 are open-ended, ready for the detail that rejectJob appends. A code
// without a case, such as 8, gives an empty string, and rejectJob then logs no reason and sets no
// message.
string rejectText(int code) {
    switch (code) {
        case 1: return string("Startd can't read Status File or reach the Starter.");
        case 2: return string("Startd machine suspended, drained or flushed.");
        case 3: return string("Startd unable to start Starter process.");
        case 4: return string("Startd Class specified is not available.");
        case 5: return string("Startd can't eval START expression or is false.");
        case 6: return string("Startd has reached maximum Starters for this machine.");
        case 7: return string("Job step killed prior to starting.");
        case 10: return string("Startd could not load the adapter windows.");
        case 11: return string("Startd could not unload the adapter windows.");
        case 12: return string("Startd could not enable the adapter windows.");
        case 13: return string("Startd could not disable the adapter windows.");
        case 14: return string("Duplicate job key encountered.");
        case 15:
            return string(
                "Adapter usage specifed in job step specifies incorrect adapter characteristics.");
        case 16:
            return string::format(
                "The job step is a PVM job. Version %s of Tarvex does not support PVM.", kRelease);
        case 17:
            return string::format(
                "The job step is an NQS job. Version %s of Tarvex for Linux does not support NQS.",
                kRelease);
        case 20:
            return string::format(
                "The job step is a checkpoint job. Version %s of Tarvex for Linux does not "
                "support checkpointing on the current platform.",
                kRelease);
        case 27: return string("Startd could not allocate the adapter windows.");
        case 28: return string("Startd could not send Network Table to the host:");
        case 29: return string("Startd could not build all Network Tables in time for the Step ");
        case 25:
            return string(
                "All available CPUs on this machine are currently busy. Startd is unable to "
                "allocate exclusive CPU for this job step.");
        default: return string();
    }
}

void rejectJob(StartdStep *step, int code, const string &detail) {
    // kill() reads 0 and -1 as many processes at once, and 1 is init, so just a pid above 1 is
    // signalled. It happens before the locks are taken.
    if (step->starterPid() > 1) StarterProcess::signalStarter(step->starterPid(), SIGKILL);
    static const char *const label = "void StartdStep::doRejectJob(int, string)";
    // The status lock comes first and the step lock inside it: keep that order. The step lock is
    // given up before processStatus, while the status lock stays held to the end of the function,
    // over both the change and its sending.
    StartdStep::Hold status(*step, StartdStep::Lock::Status, label);
    {
        StartdStep::Hold stepLock(*step, StartdStep::Lock::Step, label);
        Status *local = step->localStatus();
        // A step that has already terminated keeps its final state and message. processStatus
        // still runs for it.
        if (local && !step->isTerminated()) {
            local->state(Status::STATUS_REJECTED);
            string text = rejectText(code);
            if (!text.empty() && !detail.empty()) {
                // Code 28 ends in a colon, so a detail n1 gives "host: n1"; code 29 already ends
                // in a space and gets no second one. A detail is dropped when the code has no
                // text.
                if (text.c_str()[text.length() - 1] != ' ') text += " ";
                text += detail;
            }
            dprintfx(D::ALWAYS, "Job step %s is being rejected", step->id().c_str());
            if (!text.empty()) {
                text = Startd::theStartd->localMachineName() + ": " + text;
                dprintfx(3, " for the following reason:\n");
                dprintfx(D::ALWAYS, "%s\n", text.c_str());
                local->setMessage(text, 2);
            } else {
                dprintfx(3, ".\n");
            }
        }
        StepCpus::rejected(step, code);
    }
    step->processStatus();
    // The machine's report tells of the freed place soon.
    reportSoonUnlessPolled();
}

namespace {
// The answer to an order for a step whose status file is there already.
int alreadyActive(StartdStep *step, StatusFile *file) {
    char when[64];
    dprintfx(D::ALWAYS, "Step %s (dispatched at %s) is already active on this node.\n",
             step->id().c_str(), dispatchText(step->dispatchTime(), when, sizeof when));
    // The table's entry is looked up by step id and may be another object than step. Its dispatch
    // time is copied out before the reference is released.
    StartdStep *active = Startd::theStartd->starterTable().getEntry(
        step->id(), "int StartdStep::accept_start_job_request()");
    int64_t dispatched = 0;
    bool known = false;
    if (active) {
        dispatched = active->dispatchTime();
        known = true;
        StartdStep::rel_ref(active, "int StartdStep::accept_start_job_request()");
    } else {
        dprintfx(D::ALWAYS,
                 "Unable to find already active step %s in starter table, attempting to "
                 "reconstruct from status file.\n",
                 step->id().c_str());
        known = file->restoreInt64(StartdStep::REC_DISPATCH_TIME, dispatched) ==
                StatusFile::OK;
    }
    // Without a dispatch time to compare, the order counts as a conflict.
    if (!known) return kRejected;
    dprintfx(D::ALWAYS, "Already active step %s was dispatched at %s.\n", step->id().c_str(),
             dispatchText(dispatched, when, sizeof when));
    // Equal dispatch times mean the same order came twice, and the active step is left
    // undisturbed; a different time is a new dispatch while the old one is still here. Active
    // since 1000 and ordered at 1000 gives kIgnored, ordered at 1500 gives kRejected.
    if (dispatched == step->dispatchTime()) {
        dprintfx(D::ALWAYS,
                 "Dispatch times for new request and already active step match, start order "
                 "is ignored.\n");
        return kIgnored;
    }
    dprintfx(D::ALWAYS,
             "Dispatch times for new request and already active step DO NOT match, start "
             "order is rejected.\n");
    return kRejected;
}

// The job-queue daemon keeps a dispatched step pending until its machines
// report: the refusal goes to it as the step rejected on this machine, for
// the order's dispatch, which sends the step back to the queue. The report
// is built apart from the step, whose status would write a status file.
void reportRefusal(StartdStep *step) {
    const string host = step->job() ? step->job()->scheddHost() : string();
    if (host.empty()) return;
    auto *report = new Status();
    report->state(Status::STATUS_REJECTED);
    report->setMessage(Startd::theStartd->localMachineName() + ": The step ended on this machine "
                                                               "already under this dispatch.",
                       2);
    auto *t = new SendStatusOutboundTransaction(step->id(), step->dispatchTime());
    t->setReport(report);
    t->setRouteSource(ZQ_ROUTE_STARTD);
    t->setRouteTarget(ZQ_ROUTE_SCHEDD);
    queueStatusTo(host, t);
}

// A step that ended here already under this dispatch is not run again.
// Asked before its status file is made (so there is none to delete), so
// that a crash cannot leave a fresh file for the start-up scan to take up.
bool endedHereAlready(StartdStep *step) {
    if (!step->alreadyTerminated()) return false;
    char when[64];
    dprintfx(D::ALWAYS,
             "Step %s (dispatched at %s) has already terminated on this node, start order is "
             "rejected.\n",
             step->id().c_str(), dispatchText(step->dispatchTime(), when, sizeof when));
    reportRefusal(step);
    return true;
}
}  // namespace

int accept_start_job_request(StartdStep *step) {
    if (endedHereAlready(step)) return kRejected;
    // Kept in the status file: a step taken up again is timed as it was.
    step->setWallClockEnforced(step->wallClockEnforcement());
    StatusFile *file = step->statusFile();
    // The records and the status reach the new file in one write; the
    // link that makes it refuses a name already taken.
    int written = file->beginCreate();
    if (written == StatusFile::OK) {
        // The file is filled between beginCreate and commitCreate. If saveToFile or setting the
        // PENDING state fails, the commit is left out and the outcome becomes IO_ERROR.
        bool saved = step->saveToFile() == StatusFile::OK &&
                     step->localStatus()->state(Status::STATUS_PENDING) == 0;
        written = saved ? file->commitCreate() : StatusFile::IO_ERROR;
        if (written == StatusFile::OK) {
            // What an earlier run of the step left in the terminated
            // directory goes.
            Startd::theStartd->delete_status_files(step->id());
            return kAccepted;
        }
        // Reached when filling or committing failed: the unfinished file is dropped before
        // alreadyActive looks at the one that holds the name. If beginCreate itself failed, this
        // is not called.
        file->abandonCreate();
    }
    if (written == StatusFile::EXISTS) return alreadyActive(step, file);
    dprintfx(D::ALWAYS, "%s: The status file %s cannot be written; the step is not accepted.\n",
             "int StartdStep::accept_start_job_request()", file->path().c_str());
    if (written == StatusFile::IO_ERROR) Startd::theStartd->handleIOerror();
    return kFailed;
}

int start_job_request(StartdStep *step) {
    int code;
    // These two tests come before jobStarts takes its locks. An unavailable class ends as code 4,
    // and the step's message becomes the machine name followed by the text for 4.
    if (!Startd::theStartd->starterTable().startdStateOk()) {
        code = 2;
    } else if (!Startd::theStartd->starterTable().classAvailable(step->className())) {
        code = 4;
    } else {
        code = jobStarts(step);
        reportSoonUnlessPolled();
    }
    // A refused step leaves the pool starter it got on entering the table.
    Startd::theStartd->starterTable().returnPrestarter(step);
    if (code == 0) {
        step->processLocalNetworkTables();
        return 0;
    }
    // jobStarts has released the step lock by now, so rejectJob can take the status lock ahead of
    // it.
    rejectJob(step, code);
    return code;
}
}  // namespace StepStart
