// Spool failure: a queue file that cannot be accessed drains the daemon
// and mails the administrators once; the context timer's check resumes it
// when all three queue files can be used again and the spool takes a
// durable write of real size.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "runtime/base/Catalog.h"
#include "runtime/base/Log.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/mail/LocalMailer.h"
#include "runtime/net/SemaphoreConfig.h"
#include "runtime/net/Socket.h"
#include "runtime/store/FairShareQueue.h"
#include "runtime/store/FileDesc.h"
#include "runtime/store/JobQueue.h"
#include "runtime/store/ReservationQueue.h"
#include "schedd/LmDaemon.h"
#include "schedd/commands/LocalScheddCommands.h"

namespace {
constexpr const char *kLockName = "spoolErrorLock";
// The probe a recovered spool must take: about what one arrival writes.
constexpr long kProbeBytes = 256 * 1024;
constexpr const char *kProbeName = "/.spool_probe";

// Whether the spool takes a durable write of real size: a probe file
// written, synced and removed again. Files that open again and records
// rewritten in place show no free space.
bool takesDurableWrite(const string &spool, int &error) {
    const string path = spool + kProbeName;
    // With O_EXCL the open fails on an existing name, so the writes below always go to a new,
    // empty file and need free blocks of their own.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
    std::unique_ptr<FileDesc> probe = FileDesc::open(path.c_str(), flags, 0600);
    // One left by a daemon that ended during a check.
    if (!probe && errno == EEXIST && ::unlink(path.c_str()) == 0)
        probe = FileDesc::open(path.c_str(), flags, 0600);
    if (!probe) {
        // The errno is that of the last call that failed: the first open, the unlink of a leftover
        // probe, or the second open.
        error = errno;
        return false;
    }
    const std::vector<char> block(64 * 1024, 'p');
    bool written = true;
    // Four writes of 65536 bytes make up the 262144: n runs 0, 65536, 131072, 196608 and the loop
    // ends at 262144. A failed write ends it early.
    for (long n = 0; written && n < kProbeBytes; n += static_cast<long>(block.size()))
        written = probe->write(block.data(), static_cast<long>(block.size())) >= 0;
    // Written data may still sit in memory, and a full disk may show only at the sync. After a
    // failed write the sync is skipped, so errno still belongs to that write when it is read
    // below.
    written = written && probe->sync() == 0;
    error = written ? 0 : errno;
    // The file is closed in either case, but a close error counts only if nothing failed before
    // it, so the caller gets the first error.
    if (probe->close() != 0 && written) {
        written = false;
        error = errno;
    }
    // A failed removal is logged and leaves the result as it is: the next check finds the name by
    // EEXIST and unlinks it.
    if (removeFile(path.c_str()) != 0)
        dprintfx(D::ALWAYS, "CheckSpool: Cannot remove %s. errno = %d\n", path.c_str(), errno);
    return written;
}

// The state and count logged before p() are read without the lock, so they may have changed by the
// time it is obtained.
void lockSpoolError(Semaphore &lock, const char *label) {
    dprintfx(D::LOCKS,
             "LOCK: (%s) Attempting to lock %s for write.  Current state is %s, %d shared locks\n",
             label, kLockName, lock.state(), lock.sharedCount());
    lock.p();
    dprintfx(D::LOCKS, "%s : Got %s write lock.  state = %s, %d shared locks\n", label, kLockName,
             lock.state(), lock.sharedCount());
}

void unlockSpoolError(Semaphore &lock, const char *label) {
    dprintfx(D::LOCKS, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", label,
             kLockName, lock.state(), lock.sharedCount());
    lock.v();
}

bool drainedOrDraining(LmDaemon *daemon) {
    int state = daemon->drainState();
    return state == 1 || state == 2;
}

// The administrators of the configuration, each followed by a blank.
string administrators() {
    // The scope covers both the null tests and the walk over the names. The names are copied into
    // the result, which stays valid after the scope ends.
    ConfigReadScope config("LmDaemon: spool mail");
    string recipients;
    if (!ZqConfig::current() || !ZqConfig::this_cluster) return recipients;
    for (const string &name : ZqConfig::this_cluster->administrators()) recipients += name + " ";
    return recipients;
}

// Appends the catalog text to the mail and logs it.
void appendLogged(LocalMailer &mail, const string &line) {
    // The line goes through "%s" because it contains paths: a percent sign in one must not be read
    // as a format.
    dprintfx(D::ALWAYS, "%s", line.c_str());
    mail.append(line);
}


void send(LocalMailer &mail, const char *label) {
    if (mail.send() != 0) dprintfx(D::ALWAYS, "%s: The mail could not be sent.\n", label);
}
}  // namespace

// This and the next two setters differ only in the path they pass on, which tells the
// administrators which queue file failed.
void LmDaemon::setJobQueueSpoolError(LmDaemon *daemon, const char *function) {
    setSpoolError(daemon, function, daemon->jobQueuePath_.c_str());
}
void LmDaemon::setReservatiohQueueSpoolError(LmDaemon *daemon, const char *function) {
    setSpoolError(daemon, function, daemon->reservationQueuePath_.c_str());
}
void LmDaemon::setFairshareQueueSpoolError(LmDaemon *daemon, const char *function) {
    setSpoolError(daemon, function, daemon->fairShareQueuePath_.c_str());
}

// Several threads may report a failure at once. The flag is tested and set in one hold of the
// lock, so one of them sends the mail and queues the drain while the others only log.
void LmDaemon::setSpoolError(LmDaemon *daemon, const char *function, const char *path) {
    static const char *const label =
        "static void LmDaemon::setSpoolError(LmDaemon*, const char*, const char*)";
    dprintfx(D::ALWAYS,
             "DrainSchedd: spool access function %s failed, the spool filesytem %s is not "
             "available now.\n",
             function, path);
    if (!daemon) return;
    // A daemon already in one of these states returns before the flag is set: this failure sends
    // no mail, and checkSpool will not resume the daemon because of it.
    if (drainedOrDraining(daemon)) {
        dprintfx(D::GENERAL, "DrainSchedd: This Tarv_schedd has been drained already.\n");
        return;
    }
    lockSpoolError(daemon->spoolErrorLock, label);
    const bool first = daemon->spoolError_ == 0;
    if (first) {
        daemon->spoolError_ = 1;
        // Only the path of the first failure is kept; the recovery mail names it later.
        daemon->spoolErrorPath_ = path;
    }
    unlockSpoolError(daemon->spoolErrorLock, label);
    if (!first) {
        dprintfx(D::GENERAL, "DrainSchedd: This Tarv_schedd is being drained now.\n");
        return;
    }
    // The lock is released by now, so other threads that report a failure need not wait for the
    // mailer.
    sendSpoolFailureMail(path, function);
    // The drain is only queued here. Until the drain state changes, spoolError_ is what stops
    // further reports from mailing and queueing again.
    queueOnLocalRoute(new DrainLocalScheddCommand);
    dprintfx(D::ALWAYS, "DrainSchedd: This Tarw_schedd will be drained now.\n");
}

void LmDaemon::sendSpoolFailureMail(const char *path, const char *function) {
    static const char *const label =
        "static void LmDaemon::sendSpoolFailureMail(const char*, const char*)";
    dprintfx(D::ALWAYS, "%s: Send Tarvex Problem email to Tarvex admin.\n", label);
    LocalMailer mail;
    mail.initialize(administrators(), string(), string(Catalog::text(20, 32, "Tarvex Problem\n")));
    const string host = Socket::localHostName();
    string where(path);
    // The path is split at its last slash: "/a/b/q" gives directory "/a/b" and file "q". Without a
    // slash this paragraph is left out, but the mail still goes with the one below.
    int slash = where.rfind('/');
    string line;
    if (slash >= 0) {
        string dir = where.substr(0, slash), file = where.substr(slash + 1);
        // The numbered conversions pick arguments by position, so the order of the argument list
        // must match the numbers in the text.
        dprintfToBuf(line, D::ALWAYS, 29, 54,
                     "%1$s: 7628-780 An error occurred in the function %2$s on %3$s while "
                     "attempting to read or update the file %4$s in the spool directory %5$s.\n",
                     programName(), function, host.c_str(), file.c_str(), dir.c_str());
        appendLogged(mail, line);
    } else {
        dprintfx(D::ALWAYS, "DrainSchedd: JobQueue path %s is invalid, Ignored.\n", path);
    }
    dprintfToBuf(line, D::ALWAYS, 20, 54,
                 "Cannot access the Tarvex spool file system, %1$s, on machine %2$s. The "
                 "Tarv_schedd daemon will be drained on the machine.\n\n",
                 path, host.c_str());
    appendLogged(mail, line);
    send(mail, label);
}

// The tests run from cheap to costly: the flag, the queues' errors, then the probe write. A return
// at either of the last two leaves spoolError_ set, so a later call tries again.
void LmDaemon::checkSpool(LmDaemon *daemon) {
    static const char *const label = "static void LmDaemon::checkSpool(LmDaemon*)";
    dprintfx(D::GENERAL, "%s: check spool for LmDaemon %p.\n", label, static_cast<void *>(daemon));
    lockSpoolError(daemon->spoolErrorLock, label);
    const bool failed = daemon->spoolError_ != 0;
    // The flag is copied and the lock released before the disk work, which may be slow on a
    // failing spool and would hold up setSpoolError.
    unlockSpoolError(daemon->spoolErrorLock, label);
    if (!failed) {
        dprintfx(D::GENERAL,
                 "CheckSpool: this schedd doesn't hit spool failure problem, Ignored.\n");
        return;
    }
    dprintfx(D::GENERAL,
             "CheckSpool: The schedd hit spool failure issue, check if spool can be recovered.\n");
    // The casts give the list one element type. A queue that is null is passed over and does not
    // prevent recovery.
    for (JobQueue *queue : {static_cast<JobQueue *>(daemon->jobQueue_),
                            static_cast<JobQueue *>(daemon->reservationQueue_),
                            static_cast<JobQueue *>(daemon->fairShareQueue_)})
        if (queue && queue->error() != 0) return;
    int error = 0;
    if (!takesDurableWrite(daemon->spool_, error)) {
        dprintfx(D::ALWAYS,
                 "CheckSpool: The spool file system %s does not take a durable write of %ld bytes "
                 "yet. errno = %d [%s]\n",
                 daemon->spool_.c_str(), kProbeBytes, error, strerror(error));
        return;
    }
    dprintfx(D::ALWAYS, "ResumeSchedd: the spool file system has been recovered now.\n");
    lockSpoolError(daemon->spoolErrorLock, label);
    // Path and flag are taken and reset in one hold. From then on a new failure counts as a first
    // one, with its own path and mail, so the recovery mail needs this copy.
    string path = daemon->spoolErrorPath_;
    daemon->spoolErrorPath_ = string();
    daemon->spoolError_ = 0;
    unlockSpoolError(daemon->spoolErrorLock, label);
    sendSpoolRecoveryMail(path.c_str());
    // A daemon marked as drained before the spool error stays drained: recovery undoes only the
    // drain that the error caused.
    if (drainedOrDraining(daemon) && !daemon->drainedBeforeSpoolError_)
        queueOnLocalRoute(new ResumeLocalScheddCommand);
}

void LmDaemon::sendSpoolRecoveryMail(const char *path) {
    static const char *const label = "static void LmDaemon::sendSpoolRecoveryMail(const char*)";
    dprintfx(D::ALWAYS, "%s: Send Tarvex Recovery email to Tarvex admin.\n", label);
    LocalMailer mail;
    mail.initialize(administrators(), string(), string(Catalog::text(20, 53, "Tarvex Recovery\n")));
    string line;
    dprintfToBuf(line, D::ALWAYS, 20, 55,
                 "The Tarvex spool file system, %1$s, on machine %2$s can be accessed again. This "
                 "Tarv_schedd daemon will be resumed.\n\n",
                 path, Socket::localHostName().c_str());
    appendLogged(mail, line);
    send(mail, label);
}
