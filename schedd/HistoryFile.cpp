/*
 * Appends job records and reservation texts to two history files and lends each file out for a
 * transfer. An append takes the file's lock, has open() confirm or replace the descriptor, writes,
 * and turns accounting off on failure; the failure mail goes out after the lock is released. Job
 * records get a sequence number under commitLock_ and wait for a shared sync outside the file's
 * lock, while reservation texts are synced inside it. A transfer runs from init to complete, and
 * init leaves the lock taken whatever it returns, so complete must follow even a failed init.
 */
#include "schedd/HistoryFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "runtime/base/Catalog.h"
#include "runtime/base/Log.h"
#include "runtime/config/Keyword.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/model/Job.h"
#include "runtime/model/Reservation.h"
#include "runtime/model/Step.h"
#include "runtime/net/Socket.h"
#include "runtime/sync/Thread.h"

namespace {
constexpr const char *kFileLock = "History File Lock";
constexpr uint64_t kUsage = 0x8020000000ULL;

// Makes t the calling thread's routing transaction for the scope.
class RoutingScope {
  public:
    // A null origin_thread() makes both ends of the scope do nothing. Otherwise the transaction
    // found here is put back on leaving the block, so scopes can be nested.
    explicit RoutingScope(TransAction *t) : thread_(Thread::origin_thread()) {
        if (!thread_) return;
        saved_ = thread_->currentTransaction();
        thread_->setCurrentTransaction(t);
    }
    ~RoutingScope() {
        if (thread_) thread_->setCurrentTransaction(saved_);
    }

  private:
    Thread *thread_;
    TransAction *saved_ = nullptr;
};
}  // namespace

HistoryFile::HistoryFile(HistoryOwner &owner, const string &path, const char *lockName)
    : owner_(owner), path_(path), lockName_(lockName) {}

HistoryFile::~HistoryFile() = default;

mode_t HistoryFile::configuredMode() {
    ZqCluster *c = ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
    // The mask keeps only the permission and set-id bits: 0100640 becomes 0640. At most four octal
    // digits remain, which fit the 8-byte text buffer in open().
    if (c && c->isSet(Kw::HISTORY_PERMISSION))
        return static_cast<mode_t>(c->intValue(Kw::HISTORY_PERMISSION) & 07777);
    return 0660;
}

string HistoryFile::hostName() { return Socket::localHostName(); }

// Waits on the same semaphore as lockForSetup, so the two pairs exclude each other although their
// traces name the lock differently. The state in the first trace is read before the lock is held
// and may change before p() returns.
void HistoryFile::lock(const char *function) {
    dprintfx(D::LOCKS,
             "LOCK: (%s) Attempting to lock %s for write.  Current state is %s, %d shared locks\n",
             function, kFileLock, lock_.state(), lock_.sharedCount());
    lock_.p();
    dprintfx(D::LOCKS, "%s : Got %s write lock.  state = %s, %d shared locks\n", function,
             kFileLock, lock_.state(), lock_.sharedCount());
}

void HistoryFile::unlock(const char *function) {
    dprintfx(D::LOCKS, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", function,
             kFileLock, lock_.state(), lock_.sharedCount());
    lock_.v();
}

void HistoryFile::lockForSetup(const char *label) {
    dprintfx(D::LOCKS,
             "LOCK: (%s) Attempting to lock %s for write.  Current state is %s, %d shared locks\n",
             label, lockName_, lock_.state(), lock_.sharedCount());
    lock_.p();
    dprintfx(D::LOCKS, "%s : Got %s write lock.  state = %s, %d shared locks\n", label, lockName_,
             lock_.state(), lock_.sharedCount());
}

void HistoryFile::unlockForSetup(const char *label) {
    dprintfx(D::LOCKS, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", label,
             lockName_, lock_.state(), lock_.sharedCount());
    lock_.v();
}

// During shutdown this returns 0 without touching the descriptor, so a file already open stays
// open, and the appends, which test their stream or file and not this result, can still write to
// it.
int HistoryFile::open() {
    if (owner_.shuttingDown()) return 0;
    // The open file is kept while the path still names it: reopening
    // would check the whole file for a torn record each time. A file moved
    // away or replaced is let go and the path's opened.
    struct stat open, named;
    if (fd() >= 0 && ::fstat(fd(), &open) == 0 && ::stat(path_.c_str(), &named) == 0 &&
        open.st_dev == named.st_dev && open.st_ino == named.st_ino)
        return 1;
    // For the job file this syncs the records of the file being let go, before reopen puts the new
    // one in syncFile_; a later sync would reach only the new file.
    close();
    const mode_t mode = configuredMode();
    dprintfx(D::JOBFLOW, "%s: Attempting to open %s with permission %03o\n",
             "virtual int HistoryFile::open()", path_.c_str(), static_cast<unsigned>(mode));
    if (!reopen(mode)) {
        dprintfx(D::ALWAYS, "Cannot open history file %s. errno = %d\n", path_.c_str(), errno);
        return 0;
    }
    // The mode is set on the open file, so it is this file's whatever the
    // path names meanwhile, and also on the first open that creates it.
    if (::fchmod(fd(), mode) != 0) {
        // A mode that cannot be set is logged but does not fail the open.
        char text[8];
        snprintf(text, sizeof text, "%03o", static_cast<unsigned>(mode));
        dprintfx(D::ALWAYS, "%s: 7613-031 Cannot change mode on file %s to %s.\n",
                 programName(), path_.c_str(), text);
    }
    return 1;
}

// The base class owns no descriptor. Each derived class closes its own, from its destructor too,
// because its members are already gone when the base destructor runs.
void HistoryFile::close() {}

int HistoryFile::init() {
    static const char *const function = "virtual int HistoryFile::init()";
    lock(function);
    if (!open()) return -2;
    struct stat st;
    if (::fstat(fd(), &st) != 0) return -2;
    if (st.st_size == 0) return -1;
    // The descriptor is kept across appends, so its offset may be anywhere.
    if (::lseek(fd(), 0, SEEK_SET) < 0) return -2;
    return 1;
}

// The truncation comes before the unlock, so no record can be appended between the transfer's last
// read and the cut and be lost. If it fails, that is only logged and the records stay in the file.
void HistoryFile::complete(int truncate) {
    static const char *const function = "virtual void HistoryFile::complete(int)";
    if (truncate && fd() >= 0 && ::ftruncate(fd(), 0) != 0)
        dprintfx(D::ALWAYS, "Cannot truncate history file %s. errno = %d\n", path_.c_str(), errno);
    if (!acctEnabled()) close();
    unlock(function);
}

void HistoryFile::reportFailure(const string &firstLine, const string &secondLine) {
    const string host = hostName();
    string subject, line, body = firstLine + secondLine;
    dprintfToBuf(subject, D::ALWAYS, 20, 58, "%s: Problem with history file.", programName());
    dprintfToBuf(line, D::ALWAYS, 20, 61,
                 "%s: Re-enable with: zqrctl -h %s reconfig or zqrctl -h %s recycle.\n",
                 programName(), host.c_str(), host.c_str());
    body += line;
    owner_.mailAdministrators(subject, body);
}

JobHistoryFile::~JobHistoryFile() { JobHistoryFile::close(); }

void JobHistoryFile::close() {
    retireSyncFile();
    stream_.reset();
}

void JobHistoryFile::retireSyncFile() {
    std::unique_lock<std::mutex> hold(commitLock_);
    commit_.quiesce(hold);
    if (!syncFile_) return;
    // The records noted so far all lie in this file.
    if (::fdatasync(syncFile_->fd()) != 0) {
        // commit_ is marked durable below even after a failed sync, so the loss is noted here for
        // waitDurable. With lastWrite() at 12, a waiter for 10, 11 or 12 gets false and
        // lostErrno_, while record 13, in the next file, depends on its own sync.
        lostUpTo_ = commit_.lastWrite();
        lostErrno_ = errno;
    }
    commit_.markDurable();
    syncFile_.reset();
}

bool JobHistoryFile::waitDurable(uint64_t seq) {
    std::unique_lock<std::mutex> hold(commitLock_);
    // A sync runs on the file open when it starts: a file is let go only
    // while no sync runs, after its own records were synced.
    auto sync = [this] {
        // The lambda takes commitLock_ itself, so commit_ has to call it with hold released or it
        // would deadlock. The copied pointer keeps the descriptor open until fdatasync returns.
        std::shared_ptr<FileDesc> file;
        {
            std::lock_guard<std::mutex> current(commitLock_);
            file = syncFile_;
        }
        // No file counts as success: retireSyncFile has already run the last sync, and lostUpTo_
        // tells below whether that one failed.
        return file ? ::fdatasync(file->fd()) : 0;
    };
    bool ok = commit_.waitDurable(hold, seq, sync);
    if (ok && seq <= lostUpTo_) {
        ok = false;
        errno = lostErrno_;
    }
    return ok;
}

uint64_t JobHistoryFile::syncCount() {
    std::lock_guard<std::mutex> hold(commitLock_);
    return commit_.syncCount();
}

bool JobHistoryFile::acctEnabled() { return owner_.accountingOn(HistoryOwner::kJobAccounting); }

int JobHistoryFile::reopen(mode_t mode) {
    stream_ = HistoryStream::open(path_.c_str(), mode);
    if (!stream_) return 0;
    // The shared syncs' own descriptor of the file, which outlives the
    // stream for a sync that runs while the file is let go.
    const int copy = ::fcntl(stream_->fd(), F_DUPFD_CLOEXEC, 0);
    // The stream is dropped as well, because with stream_ but no syncFile_ the sync in waitDurable
    // would find no file and report unsynced records as durable.
    if (copy < 0) {
        stream_.reset();
        return 0;
    }
    std::lock_guard<std::mutex> hold(commitLock_);
    syncFile_ = std::make_shared<FileDesc>(copy);
    return 1;
}

void JobHistoryFile::display_step_usage(Step *step) {
    // Both bits of kUsage must be on; one alone prints nothing.
    if ((Printer::defPrinter()->debugFlags() & kUsage) != kUsage) return;
    const rusage &ru = std::as_const(*step).usageTotal().ru;
    dprintfx(kUsage, "Job Step Id: %s\n", step->id().c_str());
    // Microseconds are padded to six digits, so 2 seconds and 1500 microseconds print as 2.001500
    // after leading blanks.
    dprintfx(kUsage,
             "Overall Step -\n step stime = %6d.%6.6d, utime = %6d.%6.6d\n",
             static_cast<int>(ru.ru_stime.tv_sec), static_cast<int>(ru.ru_stime.tv_usec),
             static_cast<int>(ru.ru_utime.tv_sec), static_cast<int>(ru.ru_utime.tv_usec));
}

// The outcome is held in written: 1 stored, 0 failed and still to be reported, -1 failed with a
// mail already sent. The caller gets 0 for both failures, and *error is set only then.
int JobHistoryFile::append(Step *step, int *error) {
    static const char *const function = "virtual int JobHistoryFile::append(Context*)";
    display_step_usage(step);
    lock(function);
    open();
    auto *filter = new HistoryFileTransaction(step->id());
    int refs = filter->get_ref(function);
    dprintfx(D::REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", function,
             static_cast<void *>(filter), refs);
    int failure = 0, written = 0;
    uint64_t seq = 0;
    {
        // The block ends before filter's reference is released, so the thread has its former
        // transaction back by then and is not left pointing at filter.
        RoutingScope routing(filter);
        Job *job = step->job();
        if (!stream_) {
            // A file that did not open; the log already says why.
            failure = 2;
        } else if (!job) {
            failure = EINVAL;
        } else if (stream_->append(*job, RouteContext::HISTORY)) {
            written = 1;
            // The number is drawn while the file's lock is held, so it belongs to the file just
            // written. After the unlock another append could let that file go, and its last sync
            // would not account for this record.
            std::lock_guard<std::mutex> hold(commitLock_);
            seq = commit_.noteWrite();
        } else {
            failure = errno ? errno : EIO;
        }
    }
    // The count is read before rel_ref because filter may no longer exist after it.
    refs = filter->display_ref() - 1;
    dprintfx(D::REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", function,
             static_cast<void *>(filter), refs);
    filter->rel_ref(function);
    if (!written) owner_.accountingOff(HistoryOwner::kJobAccounting);
    unlock(function);
    // The record on stable storage before the step counts as written.
    if (written && !waitDurable(seq)) {
        failure = errno ? errno : EIO;
        written = 0;
        owner_.accountingOff(HistoryOwner::kJobAccounting);
    }
    {
        std::lock_guard<std::mutex> hold(commitLock_);
        // A record that never reached the stream has seq 0, and its failure is reported each time.
        // If one sync fails records 7, 8 and 9, the first to arrive here sets failureMailed_ and
        // mails; the other two become -1 and return 0 without log line or mail. The next durable
        // record clears the flag.
        if (written) failureMailed_ = false;
        // The appends that one failed sync fails together mail once.
        if (!written && failureMailed_ && seq != 0) written = -1;
        if (!written) failureMailed_ = true;
    }
    if (written == 1) {
        step->setHistoryWritten(1);
        return 1;
    }
    if (error) *error = failure;
    if (written == -1) return 0;
    const string jobName = step->job() ? step->job()->name() : string();
    const string jobId = step->job() ? step->job()->id() : step->id();
    dprintfx(D::ALWAYS, "Writing %s[%s] to history file FAILED, errno = %d.\n", jobId.c_str(),
             jobName.c_str(), failure);
    string line;
    dprintfToBuf(line, D::ALWAYS, 20, 59,
                 "%s: Error appending job %s to the history file, errno = %d.\n", programName(),
                 jobName.c_str(), failure);
    string second;
    dprintfToBuf(second, D::ALWAYS, 20, 60, "%s: Accounting has been disabled on machine: %s.\n",
                 programName(), hostName().c_str());
    reportFailure(line, second);
    return 0;
}

ReservationHistoryFile::~ReservationHistoryFile() { ReservationHistoryFile::close(); }

void ReservationHistoryFile::close() { file_.reset(); }

bool ReservationHistoryFile::acctEnabled() {
    return owner_.accountingOn(HistoryOwner::kReservationAccounting);
}

int ReservationHistoryFile::reopen(mode_t mode) {
    // O_APPEND sends each write to the end even after init has moved the offset to 0. O_NOFOLLOW
    // makes the open fail when the last part of path_ is a symbolic link.
    file_ = FileDesc::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW, mode);
    return file_ != nullptr;
}

// Stops at the first text that fails: if the second of three does, the first stays in the file and
// the third is not tried. An empty list returns 1 as long as the file is open.
int ReservationHistoryFile::append(Reservation *reservation,
                                   const std::vector<string> &occurrenceTexts) {
    static const char *const function = "virtual int ReservationHistoryFile::append(Context*)";
    lock(function);
    open();
    int failure = 0;
    if (!file_) {
        failure = 2;
    } else {
        for (const string &text : occurrenceTexts) {
            if (file_->write(text.c_str(), text.length()) < 0 || file_->sync() != 0) {
                failure = errno ? errno : EIO;
                break;
            }
        }
    }
    if (failure) owner_.accountingOff(HistoryOwner::kReservationAccounting);
    unlock(function);
    if (!failure) return 1;
    dprintfx(D::ALWAYS, "RES: Writing %s to reservation history file FAILED, errno = %d.\n",
             reservation->id().c_str(), failure);
    string line;
    dprintfToBuf(line, D::ALWAYS, 20, 64,
                 "%s: Error appending reservation %s to the reservation history file, errno = "
                 "%d.\n",
                 programName(), reservation->id().c_str(), failure);
    string second;
    dprintfToBuf(second, D::ALWAYS, 20, 65,
                 "%s: Accounting for reservations has been disabled on machine: %s.\n",
                 programName(), hostName().c_str());
    reportFailure(line, second);
    return 0;
}

// The job passes, like any element that is not a step, and the type test must precede the cast.
// With steps a.0, a.1 and a.2 and stepId_ a.1, only a.1 goes out with its job.
int HistoryFileTransaction::enableRoute(Element *element) {
    if (!element) return 0;
    if (element->sub_type() != ZQ_TYPE_STEP) return 1;
    return static_cast<Step *>(element)->id() == stepId_ ? 1 : 0;
}
