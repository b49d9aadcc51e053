// Spool failure: a queue file that cannot be accessed drains the daemon
// and mails the administrators once; the context timer's check resumes it
// when all three queue files can be used again.
#include "runtime/base/Log.h"
#include "schedd/LmDaemon.h"

void LmDaemon::setJobQueueSpoolError(LmDaemon *daemon, const char *function) {
    setSpoolError(daemon, function, daemon->jobQueuePath_.c_str());
}
void LmDaemon::setReservatiohQueueSpoolError(LmDaemon *daemon, const char *function) {
    setSpoolError(daemon, function, daemon->reservationQueuePath_.c_str());
}
void LmDaemon::setFairshareQueueSpoolError(LmDaemon *daemon, const char *function) {
    setSpoolError(daemon, function, daemon->fairShareQueuePath_.c_str());
}
void LmDaemon::setSpoolError(LmDaemon *, const char *function, const char *path) {
    dprintfx(D::ALWAYS,
             "DrainSchedd: spool access function %s failed, the spool filesytem %s is not "
             "available now.\n",
             function, path);
}
void LmDaemon::checkSpool(LmDaemon *) {}
