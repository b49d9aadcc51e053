// The starter's signal hooks: orders to the job manager once one exists,
// the end of the process (or nothing) before.
#include <unistd.h>

#include <cstdlib>

#include "runtime/base/Log.h"
#include "runtime/net/SemaphoreConfig.h"
#include "starter/JobMgr.h"
#include "starter/Starter.h"

// The log file is unlinked only while no job manager exists; with one, the order goes there and
// the log stays. An empty name leaves nothing to unlink.
void Starter::handleSigterm() {
    if (jobMgr_) return jobMgr_->vacateOrder();
    if (!logFileName_.empty()) unlink(logFileName_.c_str());
    exit(0);
}

void Starter::handleSigtstp() {
    if (jobMgr_) return jobMgr_->vacateOrder();
    // _Exit skips the atexit handlers and static destructors that exit would run, and the log file
    // is kept, unlike on SIGTERM.
    std::_Exit(10);
}

void Starter::handleSigint() {
    if (jobMgr_) return jobMgr_->removeOrder();
    dprintfx(D::ALWAYS, "STARTER received SIGINT before Job Manager is created.Exiting\n");
    exit(0);
}

void Starter::handleSigquit() {
    if (jobMgr_) return jobMgr_->killOrder();
    dprintfx(D::ALWAYS, "STARTER received SIGQUIT before Job Manager is created.Exiting\n");
    exit(0);
}

void Starter::handleSigusr1() {
    if (jobMgr_) jobMgr_->suspendOrder();
}

void Starter::handleSigusr2() {
    if (jobMgr_) jobMgr_->flushOrder();
}

void Starter::handleSigcont() {
    if (jobMgr_) jobMgr_->resumeOrder();
}

void Starter::handleSighup() {
    static const char *const label = "virtual void Starter::handleSighup()";
    SemaphoreConfig::p(label);
    // A step id or a job is enough to refuse the reconfiguration, silently while there is no job
    // manager. Neither branch may return early, because the semaphore taken above is released only
    // after them.
    if (!stepId_.empty() || job()) {
        if (jobMgr_) jobMgr_->rejectOrder("Starter::handleSighup: Job is assigned to starter.");
    } else {
        init_params();
        enableOrphanTimer();
        dprintfx(D::ALWAYS, "%s ********** STARTER reconfig ***********\n", step_id);
    }
    SemaphoreConfig::v(label);
}
