// What the job's owner hears of a step: the step's tracker program, run as
// the owner on a thread of its own, and mail whose body sums the step up;
// and the grid log line of every state change, written as the owner.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

#include "runtime/base/Catalog.h"
#include "runtime/base/Log.h"
#include "runtime/config/Keyword.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/mail/LocalMailer.h"
#include "runtime/model/Job.h"
#include "runtime/model/Status.h"
#include "runtime/model/Task.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/net/SemaphoreConfig.h"
#include "runtime/security/EffectiveUser.h"
#include "runtime/security/UserDatabase.h"
#include "runtime/store/FileDesc.h"
#include "runtime/sync/Thread.h"
#include "schedd/LmDaemon.h"
#include "schedd/LmStep.h"
#include "schedd/MailQueue.h"
#include "schedd/ScheddProcesses.h"
#include "schedd/ScheddStep.h"

namespace {
// Steps of this job type still have their tracker run; notifyUser leaves out only the mail.
constexpr int kNoMailJobType = 3;
// Compared with the whole first entry of the step's environment, so the setting must stand first
// and match exactly, or no grid log is written.
constexpr const char *kGridNotify = "GLOBUS_NOTIFY_USER=YES";
// The grid job states by step state: 1 pending, 2 active, 4 failed,
// 8 done, 16 suspended.
constexpr int kGridStates[23] = {1, 1, 2, 2, 2, 1, 4, 1, 8, 1, 4, 1,
                                 4, 4, 4, 4, 4, 1, 1, 1, 16, 2, 16};

// The completion code has the layout of a wait status: the exit code in bits 8 to 15, the signal
// in the low seven. So 0x0300 is exit code 3 with no signal, and 0x0009 is signal 9 with exit code
// 0.
int exitCodeOf(int completionCode) { return (completionCode >> 8) & 0xff; }
int signalOf(int completionCode) { return completionCode & 0x7f; }

// The text from ctime_r brings its own newline, which is why formats such as "Submitted at: %s"
// have none. A time that cannot be converted gives a lone newline, so the line still ends.
string timeText(int64_t when) {
    char text[64];
    time_t t = static_cast<time_t>(when);
    if (!ctime_r(&t, text)) return string("\n");
    return string(text);
}

// The attribute has the compiler check the arguments against the fallback text. The catalog's text
// replaces it at run time unchecked, so a translation must take arguments of the same types.
void appendCatalog(Mailer &mail, int number, const char *fallback, ...)
    __attribute__((format(printf, 3, 4)));
void appendCatalog(Mailer &mail, int number, const char *fallback, ...) {
    va_list ap;
    va_start(ap, fallback);
    string text = string::vformat(Catalog::format(20, number, fallback), ap);
    va_end(ap);
    if (!text.empty()) mail.append(text);
}

// The step header: its id with the master task's program, or the
// interactive form without one.
void appendHeader(LmStep *step, Mailer &mail, bool notRunnable) {
    Task *master = step->masterTask();
    if (!master) {
        appendCatalog(mail, 44, "\nInteractive Tarvex Job Step: %s\n", step->id().c_str());
        return;
    }
    if (notRunnable)
        appendCatalog(mail, 1, "\nTarvex Job step: %s\n", step->id().c_str());
    else
        appendCatalog(mail, 1, "\nTarvex Job Step: %s\n", step->id().c_str());
    // Joined with blanks for reading only: one argument that contains a blank looks like two in
    // the mail.
    string arguments;
    for (const string &a : master->arguments) {
        if (!arguments.empty()) arguments += " ";
        arguments += a;
    }
    appendCatalog(mail, 10, "\tExecutable: %s\n", master->executable.c_str());
    appendCatalog(mail, 11, "\tExecutable arguments: %s\n", arguments.c_str());
}

bool systemHoldAtRejectLimit() {
    ConfigReadScope config("LmDaemon: reject hold type");
    // Without a configuration or a cluster the answer is false, and the mail then speaks of a user
    // hold.
    ZqCluster *c = ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
    return c && strcasecmpx(c->stringValue(Kw::ACTION_ON_MAX_REJECT).c_str(), "SYSHOLD") == 0;
}
}  // namespace

// Setting 1 keeps to trouble: a COMPLETED step with code 0x0100 (exit code 1, no signal) sends
// nothing, while 0x0009 (signal 9) is mailed. Setting 4 adds the other completed steps, and 0
// mails whatever gets this far. A setting without a case suppresses even the mails that "always"
// covers.
bool LmDaemon::mailWanted(int setting, int mailId, int state, int completionCode,
                          bool errorSeen) {
    const bool always = mailId == MAIL_NONRESTARTABLE || mailId == MAIL_MAX_REJECTS || errorSeen ||
                        state == Step::STATE_NOT_RUN;
    switch (setting) {
        case 0: return true;
        case 1:
            return always || (state == Step::STATE_COMPLETED && signalOf(completionCode) != 0);
        case 4: return always || state == Step::STATE_COMPLETED;
        default: return false;
    }
}

void LmDaemon::notifyUser(ScheddStep *record, MailId mailId, int state) {
    LmStep *step = record->step();
    if (!step || !step->job() || step->job()->isInteractive()) return;
    // A start reaches the tracker only; the mail id is not looked at for it.
    if (state == Step::STATE_RUNNING) {
        if (!step->tracker().empty()) invokeTracker(record, state);
        return;
    }
    // The range relies on the numeric order of the states: each one numbered from COMPLETED
    // through VACATED counts as an ending, so a state inserted between them would too.
    const bool ending = (state >= Step::STATE_COMPLETED && state <= Step::STATE_VACATED) ||
                        state == Step::STATE_NOT_RUN;
    if (!ending) return;
    if (!step->tracker().empty()) invokeTracker(record, state);
    if ((record->flags & ScheddStep::REMOVED_BEFORE_START) || step->jobType() == kNoMailJobType) return;
    sendMail(record, mailId, state);
}

void LmDaemon::sendMail(ScheddStep *record, MailId mailId, int state) {
    LmStep *step = record->step();
    dprintfx(D::JOBFLOW, "sendMail : Step %s with MailId %d, state %d, and completion code %#.8x\n",
             step->id().c_str(), static_cast<int>(mailId), state, step->completionCode());
    // A message above level 1 on one machine is enough. The level 2 message of
    // mailCompleteNonrestartable is set only after this scan, so mailWanted has to recognise that
    // mail by its id.
    bool errorSeen = false;
    Step::MachineStatusList::cursor_t at = nullptr;
    for (ZqMachine *m = step->getFirstMachine(at); m; m = step->getNextMachine(at)) {
        Status *status = step->machineStatus(m);
        if (status && status->messageLevel() > 1) errorSeen = true;
    }
    if (!mailWanted(step->stepVars().notification, mailId, state, step->completionCode(),
                    errorSeen))
        return;
    Job *job = step->job();
    // The owner of a job of another cluster is mailed there.
    std::unique_ptr<Mailer> mail = mailerFor(job);
    // A notify user named for the step is used as it stands, with an empty host; otherwise the
    // mail goes to the job's owner at the submit host.
    const string &notify = step->stepVars().notifyUser();
    if (!notify.empty())
        mail->initialize(notify, string(), job->name());
    else
        mail->initialize(job->userName(), job->submitHost(), job->name());
    switch (mailId) {
        case MAIL_NONRESTARTABLE: mailCompleteNonrestartable(record, *mail); break;
        case MAIL_COMPLETION: mailJobCompletion(record, *mail, nullptr); break;
        case MAIL_NOT_RUNNABLE: mailJobNotRunnable(record, *mail); break;
        case MAIL_MAX_REJECTS: mailJobMaxRejects(record, *mail, state); break;
    }
    // The body is the step's now; the mail program runs without its lock.
    MailQueue::instance().post(std::move(mail));
}

void LmDaemon::mailFormatTime(Mailer &mail, const char *label, int seconds) {
    // The days are split off first and the rest shown as a clock: 93784 seconds leave 7384 after
    // one day, printed as 1 02:03:04.
    const int days = seconds / 86400, rest = seconds % 86400;
    mail.append_line("%25s %3d %02d:%02d:%02d\n", label, days, rest / 3600, rest % 3600 / 60,
                     rest % 60);
}

// The text in extra is printed only for a step without machines; with machines, the reasons come
// from the messages in their statuses. The caller must hold the step still, since the mail is put
// together from many of its fields and one branch changes it.
void LmDaemon::mailJobCompletion(ScheddStep *record, Mailer &mail, const string *extra) {
    LmStep *step = record->step();
    Job *job = step->job();
    appendHeader(step, mail, false);
    Step::MachineStatusList::cursor_t at = nullptr;
    for (ZqMachine *m = step->getFirstMachine(at); m; m = step->getNextMachine(at)) {
        Status *status = step->machineStatus(m);
        // A machine with nothing to say is skipped, so that no heading stands without a text below
        // it.
        if (!status || status->messages().count() == 0) continue;
        appendCatalog(mail, 29, "\tState for machine: %s\n", m->name().c_str());
        UiList<string>::cursor_t mc = nullptr;
        for (string *text = status->messages().next(mc); text; text = status->messages().next(mc))
            mail.append_line("\t%s\n", text->c_str());
    }
    if (step->machineCount() == 0 && extra) mail.append_line("\t%s\n", extra->c_str());
    appendCatalog(mail, 30, "This job step was dispatched to run %d time(s).\n",
                  step->runCount());
    appendCatalog(mail, 31, "This job step was rejected by Starter %d time(s).\n",
                  record->rejectCount);
    appendCatalog(mail, 13, "Submitted at: %s", timeText(job->submitTime()).c_str());
    if (step->startTime())
        appendCatalog(mail, 14, "Started at: %s", timeText(step->startTime()).c_str());
    if (step->state() == Step::STATE_REMOVE_PENDING) {
        // The messages hold the bare user name that recordCanceller left for a batch step, which
        // fills the first %s. They are cleared once used, so a later reader of the step does not
        // find the name there.
        appendCatalog(mail, 47, "The job step was canceled by %s at: %s\n",
                      step->messages().c_str(), timeText(step->completionTime()).c_str());
        step->clearMessages();
    }
    if (step->completionTime()) {
        if (step->state() == Step::STATE_COMPLETED)
            appendCatalog(mail, 15, "Completed at: %s", timeText(step->completionTime()).c_str());
        else
            appendCatalog(mail, 16, "Exited at: %s", timeText(step->completionTime()).c_str());
        // Real time counts from the submission and so includes the wait in the queue: submitted at
        // 1000, started at 1600 and completed at 2200 gives 1200 seconds, shown as 00:20:00.
        mailFormatTime(mail, Catalog::text(20, 17, "Real Time:"),
                       static_cast<int>(step->completionTime() - job->submitTime()));
    }
    const rusage &ru = std::as_const(*step).usageTotal().ru;
    // Only whole seconds are kept, and the total is the sum of the cut values: 1.9 seconds of user
    // and 1.9 of system time show as 1, 1 and 2.
    const int user = static_cast<int>(ru.ru_utime.tv_sec),
              system = static_cast<int>(ru.ru_stime.tv_sec);
    mailFormatTime(mail, Catalog::text(20, 18, "Job Step User Time:"), user);
    mailFormatTime(mail, Catalog::text(20, 19, "Job Step System Time:"), system);
    mailFormatTime(mail, Catalog::text(20, 20, "Total Job Step Time:"), user + system);
    mail.append(string("\n"));
    int suser = 0, ssystem = 0;
    // The cursor is reset to null because the walk above has used it; this one must begin at the
    // first machine again. Machines without a dispatch usage add nothing to the sums.
    for (ZqMachine *m = step->getFirstMachine(at = nullptr); m; m = step->getNextMachine(at)) {
        Status *status = step->machineStatus(m);
        if (!status || !status->dispatchUsage()) continue;
        const rusage &sr = status->dispatchUsage()->starterUsage.ru;
        suser += static_cast<int>(sr.ru_utime.tv_sec);
        ssystem += static_cast<int>(sr.ru_stime.tv_sec);
    }
    mailFormatTime(mail, Catalog::text(20, 21, "Starter User Time:"), suser);
    mailFormatTime(mail, Catalog::text(20, 22, "Starter System Time:"), ssystem);
    mailFormatTime(mail, Catalog::text(20, 23, "Total Starter Time:"), suser + ssystem);
    mail.append(string("\n"));
}

void LmDaemon::mailCompleteNonrestartable(ScheddStep *record, Mailer &mail) {
    static const string text("Non restartable completion state.");
    LmStep *step = record->step();
    // The text needs a machine's status to be printed from. Without machines it travels as extra;
    // otherwise it is put on the first machine before the body is written, so that it appears
    // under that machine's heading.
    if (step->machineCount() == 0) {
        mailJobCompletion(record, mail, &text);
        return;
    }
    Step::MachineStatusList::cursor_t at = nullptr;
    ZqMachine *first = step->getFirstMachine(at);
    Status *status = first ? step->machineStatus(first) : nullptr;
    if (status) status->setMessage(text, 2);
    mailJobCompletion(record, mail, nullptr);
}

void LmDaemon::mailJobNotRunnable(ScheddStep *record, Mailer &mail) {
    LmStep *step = record->step();
    // Without a master task the header is left out altogether here, where the other bodies would
    // use the interactive form.
    if (step->masterTask()) appendHeader(step, mail, true);
    mail.append(string("\n"));
    mail.append(step->messages());
}

void LmDaemon::mailJobMaxRejects(ScheddStep *record, Mailer &mail, int state) {
    LmStep *step = record->step();
    appendHeader(step, mail, false);
    // The state passed in tells a cancelled step from a held one, not the step's own. The kind of
    // hold is taken from the configuration as it reads now, not from the hold bits on the step.
    const bool removed = state == Step::STATE_REMOVED;
    const bool systemHold = !removed && systemHoldAtRejectLimit();
    if (removed)
        appendCatalog(mail, 56,
                      "%s: Step %s has been canceled because it has been rejected %d time(s).\n",
                      programName(), step->id().c_str(), record->rejectCount);
    else if (systemHold)
        appendCatalog(mail, 62,
                      "%s: Step %s has been put on system hold because it has been rejected %d "
                      "time(s).\n",
                      programName(), step->id().c_str(), record->rejectCount);
    else
        appendCatalog(mail, 57,
                      "%s: Step %s has been put on user hold because it has been rejected %d "
                      "time(s).\n",
                      programName(), step->id().c_str(), record->rejectCount);
    // A negative index means that no rejecting machine is on record; the mail then goes out
    // without a reason.
    Status *status = record->rejectMachineIndex >= 0
                         ? record->machineStatusSlot(record->rejectMachineIndex)
                         : nullptr;
    if (status && status->messages().count() > 0) {
        UiList<string>::cursor_t mc = nullptr;
        // The count checked above guarantees a first message, so it is used without a test. It
        // shares the heading's format, and the loop goes on from the second.
        string *text = status->messages().next(mc);
        appendCatalog(mail, 12, "\nThe reason for the rejection is:\n\t%s", text->c_str());
        for (text = status->messages().next(mc); text; text = status->messages().next(mc))
            mail.append_line("\t%s", text->c_str());
        mail.append(string("\n"));
    }
    // A hold sets no completion time that could be quoted, so its line shows when the mail is
    // written; a cancelled step shows its completion time.
    const string now = timeText(time(nullptr));
    if (removed) {
        appendCatalog(mail, 24, "The job step was canceled at: %s\n",
                      timeText(step->completionTime()).c_str());
        appendCatalog(mail, 26, "Please resubmit the job.\n");
    } else {
        if (systemHold)
            appendCatalog(mail, 43, "\nThe job step was put on system hold at: %s\n", now.c_str());
        else
            appendCatalog(mail, 25, "\nThe job step was put on user hold at: %s\n", now.c_str());
        appendCatalog(mail, 27, "Use zqhold to release the job.\n");
    }
    appendCatalog(mail, 28, "Or contact your System Administrator.\n");
}

int LmDaemon::gridStateCode(int state) {
    // A number outside 0 to 22 is reported as 4, failed. The table is indexed by the state's
    // number, so its entries must stay in step with the state codes: state 3 gives 2, active, and
    // state 8 gives 8, done.
    return state >= 0 && state < 23 ? kGridStates[state] : 4;
}

void LmDaemon::writeGlobusLogFile(ScheddStep *record, int state) { writeGlobusLog(record, state); }

void LmDaemon::writeGlobusLog(ScheddStep *record, int state) {
    LmStep *step = record->step();
    if (!step || !step->job()) return;
    const std::vector<string> &env = step->stepVars().environment;
    // The first two environment entries count by position. The name in the second is not checked;
    // what follows its equals sign is the path, so NAME=/home/log gives /home/log.
    if (env.size() < 2 || !(env[0] == kGridNotify)) return;
    const int eq = env[1].find('=');
    if (eq < 0) return;
    const string path = env[1].substr(eq + 1);
    // The path is the job's choice: only an absolute one, opened as the
    // job's owner and never through a symbolic link.
    UserEntry owner;
    // Stays false for a relative path, an unknown owner, a failed change of user and a failed open
    // alike, so all four end in the one log line below.
    bool opened = false;
    int fd = -1;
    if (path.c_str()[0] == '/' && lookUpUser(step->job()->userName(), owner) == 0) {
        EffectiveUser::Scope as(owner.uid);
        if (as.ok()) {
            // O_APPEND puts the line at the end of the file even when others write to it, and
            // O_CLOEXEC keeps the descriptor out of programs the daemon starts. The access rights
            // are settled at this open, so the write further down can follow outside the owner's
            // scope.
            fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
            opened = fd >= 0;
        }
    }
    if (!opened) {
        dprintfx(D::ALWAYS, "Cannot open globus Tarvex log file for %s.\n", step->id().c_str());
        return;
    }
    char line[512];
    int n = snprintf(line, sizeof line, "001;%d;%s;%d;%d\n", static_cast<int>(time(nullptr)),
                     step->id().c_str(), gridStateCode(state), exitCodeOf(step->completionCode()));
    // snprintf returns the length the full text would need. For 600 only the 511 characters that
    // fit are written; using the 600 would read past the buffer.
    if (n > 0 && writeAll(fd, line, n < static_cast<int>(sizeof line) ? n : sizeof line - 1) < 0)
        dprintfx(D::ALWAYS, "Cannot write globus Tarvex log file for %s. errno = %d\n",
                 step->id().c_str(), errno);
    ::close(fd);
}

namespace {
// Carries one reference on the record, taken before the thread starts. Whoever ends the run, the
// thread or invokeTracker after a failed start, must drop that reference and delete the struct.
struct TrackerRun {
    ScheddStep *record;
    int state;
};

void trackerThread(void *arg) {
    static const char *const label = "static void LmDaemon::trackerThread(void*)";
    auto *run = static_cast<TrackerRun *>(arg);
    LmDaemon::trackerProcess(run->record, run->state);
    // Dropped only after trackerProcess is done with the record, and before the struct that holds
    // the pointer goes.
    run->record->rel_stepRef(label);
    delete run;
}
}  // namespace

void LmDaemon::invokeTracker(ScheddStep *record, int state) {
    static const char *const label = "void LmDaemon::invokeTracker(ScheddStep*, Step::state_code)";
    // Taken before the start, because the new thread may finish and drop its reference before
    // Thread::start has even returned.
    record->get_stepRef(label);
    // The state is copied because the step may have moved on by the time the thread runs.
    auto *run = new TrackerRun{record, state};
    int rc = Thread::start(trackerThread, run, "LmDaemon::trackerThread");
    // From here on the struct and the reference belong to the thread and must not be touched.
    if (rc >= 0) {
        dprintfx(0x10, "%s: Allocated new thread, running thread count = %d\n",
                 "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)",
                 Thread::active_thread_count());
        return;
    }
    if (rc != Thread::kRefused)
        dprintfx(D::ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                 "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)",
                 Thread::active_thread_count(), Thread::errorText(rc).c_str());
    dprintfx(D::ALWAYS, "Cannot start new thread to run tracker for %s. rc = %d.\n",
             record->stepId().c_str(), rc);
    // No thread will ever clean up after a failed start, so both are given back here.
    delete run;
    record->rel_stepRef(label);
}

void LmDaemon::trackerProcess(ScheddStep *record, int state) {
    LmStep *step = record->step();
    if (!step || !step->job()) return;
    TrackerProcess child(step->job()->userName());
    const string &program = step->tracker();
    // Without the owner's ids the program is not run at all, rather than under some other user.
    if (!child.idsKnown()) {
        dprintfx(D::ALWAYS, "%s: Unable to prepare arguments for tracker process(%s).\n",
                 "LmDaemon::trackerProcess", program.c_str());
        return;
    }
    // The tracker gets the undivided code in decimal: exit code 3 arrives as 768, and the program
    // has to split it itself.
    const string code(static_cast<long long>(step->completionCode()));
    // The step model carries the tracker program without an argument
    // string of its own: the program gets an empty one.
    const std::vector<string> argv = {program, step->id(), string(),
                                      string(Step::stateName(state)), code};
    Event ended;
    if (child.open(&ended, program.c_str(), argv) < 0) {
        dprintfx(D::ALWAYS, "%s: Unable to spawn tracker process(%s).\n",
                 "LmDaemon::trackerProcess", program.c_str());
        return;
    }
    dprintfx(D::JOBFLOW,
             "invokeTracker: invoked program %s for %s with state %s and completion code %s.\n",
             program.c_str(), step->id().c_str(), Step::stateName(state), code.c_str());
    // The heading is logged with the first piece of output, so a silent tracker leaves no empty
    // heading.
    bool first = true;
    readChildOutput(child, 132, [&first](const char *piece) {
        if (first) dprintfx(D::ALWAYS | D::ERROR, "Output from monitor program:\n");
        first = false;
        dprintfx(D::ALWAYS | D::ERROR, "\t%s", piece);
    });
    // The wait comes after the reading: a child still blocked on output that nobody takes would
    // not reach its exit.
    child.waitForExit(0);
}
