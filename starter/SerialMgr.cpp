/*
 * Runs a step that has one master process: signals that process, cleans up when it completes and
 * mails the user when the step starts. The methods share the step, job and process list kept by
 * the base class and do not call one another.
 */
#include "starter/SerialMgr.h"

#include <signal.h>
#include <sys/utsname.h>

#include <ctime>

#include "runtime/base/Catalog.h"
#include "runtime/base/Log.h"
#include "runtime/mail/LocalMailer.h"
#include "runtime/model/Job.h"
#include "runtime/model/Step.h"
#include "runtime/model/Task.h"
#include "runtime/security/Credential.h"
#include "starter/Starter.h"
#include "starter/StarterProcess.h"

// While a checkpoint is in progress the end of the task does not trigger the clean-up.
void SerialMgr::taskCompletes() {
    if (!statusMgr_.checkpointInProgress()) cleanupJob();
}

void SerialMgr::terminateTasks(int sig) {
    UiList<StarterProcess>::cursor_t c = nullptr;
    while (StarterProcess *p = processes_.next(c)) {
        // The first master process found is signalled and the search ends there; processes of
        // other types are not touched.
        if (p->type() != StarterProcess::PROGRAM) continue;
        dprintfx(D::ALWAYS, "%s Sending signal %d to the serial process (%d).\n", Starter::step_id,
                 sig, static_cast<int>(p->pid()));
        // A stopped group would leave a signal such as SIGTERM pending, so it is continued first.
        p->signalProcessGroup(SIGCONT);
        p->signalProcessGroup(sig);
        return;
    }
}

void SerialMgr::sendStartupMail() {
    const StepVars &v = step_->stepVars();
    Credential *cred = job_->credential();
    LocalMailer mail;
    // The user named for notices comes first, then the credential's user name, and an empty text
    // if the job has no credential. The submitting host is passed along only when no notify user
    // was given.
    string recipient =
        v.notifyUser().empty() ? (cred ? cred->userName() : string()) : v.notifyUser();
    mail.initialize(recipient, v.notifyUser().empty() ? job_->submitHost() : string(),
                    job_->name());
    mail.append_line(Catalog::format(20, 1, "\nTarvex Job Step: %s"),
                     string::format("%d", step_->number()).c_str());
    mail.append_line("\n");
    mail.append_line(Catalog::format(20, 2, "Your job step, \"%s\" has started.\n"),
                     step_->id().c_str());
    string credText;
    if (cred) cred->mailMsg(credText);
    if (!credText.empty()) mail.append_line("%s\n", credText.c_str());
    mail.append_line("%s\n", Catalog::text(20, 3, "Starter Information:"));
    char when[64] = "";
    time_t submitted = static_cast<time_t>(job_->submitTime());
    // The text from ctime_r ends in a newline of its own, so the line below adds none, unlike its
    // neighbours. If the call fails, the buffer stays empty.
    ctime_r(&submitted, when);
    mail.append_line("%18s %s", Catalog::text(20, 4, "Submitted:"), when);
    Task *task = masterTaskOf(step_);
    mail.append_line("%18s %s\n", Catalog::text(20, 5, "Executable:"),
                     task ? task->executable.c_str() : "");
    mail.append_line("%18s %s\n", Catalog::text(20, 6, "Job Step Type:"), "NonParallel");
    struct utsname u;
    // If uname fails, the architecture and system lines are still written, with empty values.
    bool named = uname(&u) == 0;
    mail.append_line("%18s %s\n", Catalog::text(20, 7, "Machine Name:"), machineName_.c_str());
    mail.append_line("%18s %s\n", Catalog::text(20, 8, "Architecture:"), named ? u.machine : "");
    mail.append_line("%18s %s\n", Catalog::text(20, 9, "Operating System:"),
                     named ? u.sysname : "");
    mail.send();
}
