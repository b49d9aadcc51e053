/*
 * Keeps a list of registrations in step with a spool file that other processes may change too.
 * Load, add and remove each start with reload, which takes an fcntl lock on the lock file and
 * makes the list file's contents the list in memory. Add and remove then alter that list and write
 * it back, and closeFile lets the lock go. Because the lock spans both the read and the write,
 * another process that takes it cannot slip a change in between.
 */
#include "resmgr/RmdSchedulerRegistrationManager.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "resmgr/SpoolFileAccess.h"
#include "runtime/base/Log.h"
#include "runtime/sync/Thread.h"

namespace {
constexpr int kVersion = 210;
constexpr mode_t kMode = 0660;
// Far more than any list of registrations; a longer file is no such list.
constexpr size_t kMaxFileBytes = 16u << 20;

// Runs before decoding to set up the list and again after it, because decoding may overwrite both
// fields with what the file holds.
void prepare(ContextList<SchedulerRegistration> &list) {
    list.ownsElements = 0;
    list.lookupByKey = 0;
}
}  // namespace

void printSchedulerRegistrations(ContextList<SchedulerRegistration> &list) {
    for (UiLink<SchedulerRegistration> *l = list.elements.firstLink(); l && l->elem; l = l->next)
        dprintfx(D::GENERAL, "%s", l->elem->describe().c_str());
}

rmdSchedulerRegistrationManager::~rmdSchedulerRegistrationManager() {
    // Closing the descriptor ends the fcntl lock.
    if (lockFd_ >= 0) ::close(lockFd_);
}

bool rmdSchedulerRegistrationManager::openFile() {
    // An open descriptor means this object already holds the lock, so a repeated call neither
    // opens nor locks again, and a single closeFile ends it.
    if (lockFd_ >= 0) return true;
    // The lock sits on a file of its own because replaceFile renames a new file over the list: a
    // lock on the list itself would stay with the replaced file and hold back nobody who opens the
    // new one.
    const string lockFile = lockPath();
    int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kMode);
    // The umask trims the mode given to open, 0660 to 0640 under umask 022, so fchmod sets it
    // again.
    if (fd < 0 || fchmod(fd, kMode) != 0) {
        dprintfx(D::ALWAYS, "Error opening file %s\n", lockFile.c_str());
        if (fd >= 0) ::close(fd);
        return false;
    }
    bool locked = false;
    // lockWholeFile does not wait, so the waiting is done here: each refusal, the last included,
    // is followed by a one-second sleep, and five refusals take about five seconds.
    for (int attempt = 1; attempt <= kLockAttempts && !locked; ++attempt) {
        dprintfx(D::GENERAL, "rmdSchedulerRegistrationManager::openFile() LOCK: Attempting to lock %s\n", lockFile.c_str());
        locked = SpoolFileAccess::lockWholeFile(fd, F_WRLCK);
        if (locked) {
            dprintfx(D::GENERAL, "rmdSchedulerRegistrationManager::openFile() LOCK: Acquired lock on %s\n", lockFile.c_str());
        } else {
            dprintfx(D::GENERAL, "rmdSchedulerRegistrationManager::openFile() LOCK: Attempt %d out of %d to lock %s did not succeed\n", attempt, kLockAttempts, lockFile.c_str());
            sleep(1);
        }
    }
    if (!locked) {
        dprintfx(D::GENERAL, "rmdSchedulerRegistrationManager::openFile() LOCK: Failed to acquire a lock on %s after %i attempts\n", lockFile.c_str(), kLockAttempts);
        dprintfx(D::GENERAL,
                 "rmdSchedulerRegistrationManager::openFile() LOCK: Make sure %s is not already locked by some other process\n", lockFile.c_str());
        ::close(fd);
        return false;
    }
    lockFd_ = fd;
    struct stat st;
    // Only ENOENT counts as a new file; after another stat failure the file is taken to exist, so
    // it is not overwritten with an empty list.
    if (::stat(path().c_str(), &st) == 0 || errno != ENOENT) return true;
    dprintfx(D::GENERAL,
             "Scheduler registration file is new and will be initialized to contain no registrations.\n");
    destroySchedulerRegistrations();
    doSaveSchedulerRegistrations(list_);
    return true;
}

void rmdSchedulerRegistrationManager::closeFile() {
    if (lockFd_ < 0) return;
    const string lockFile = lockPath();
    if (!SpoolFileAccess::lockWholeFile(lockFd_, F_UNLCK))
        dprintfx(D::ALWAYS, "rmdSchedulerRegistrationManager::closeFile() LOCK: ERROR unlocking %s, reason: %s\n", lockFile.c_str(), strerror(errno));
    else
        dprintfx(D::GENERAL, "rmdSchedulerRegistrationManager::closeFile() LOCK: Released lock on %s\n", lockFile.c_str());
    ::close(lockFd_);
    // With the old number left here, the next openFile would return early without a lock.
    lockFd_ = -1;
}

void rmdSchedulerRegistrationManager::doLoadSchedulerRegistrations(
    ContextList<SchedulerRegistration> &list) {
    dprintfx(D::GENERAL, "Loading scheduler registrations.\n");
    std::vector<char> bytes;
    if (!SpoolFileAccess::readWholeFile(path(), bytes, kMaxFileBytes)) {
        dprintfx(D::ALWAYS, "rmdSchedulerRegistrationManager::doLoadSchedulerRegistrations() ERROR reading %s: %s\n", path().c_str(), strerror(errno));
        return;
    }
    // The file is no peer's: its form is the one of this release.
    PeerScope noPeer(nullptr);
    auto stream = NetRecordStream::overMemory(std::move(bytes));
    stream->decode();
    int version = 0;
    if (!stream->skiprecord() || !stream->route(version)) {
        dprintfx(D::ALWAYS, "rmdSchedulerRegistrationManager::doLoadSchedulerRegistrations() ERROR routing version\n");
        dprintfx(D::ALWAYS, "rmdSchedulerRegistrationManager::doLoadSchedulerRegistrations() ERROR routing registrations\n");
        return;
    }
    const int ok = list.routeFastPath(*stream);
    // Whatever the file says, the list holds its registrations by reference.
    prepare(list);
    if (!ok)
        dprintfx(D::ALWAYS, "rmdSchedulerRegistrationManager::doLoadSchedulerRegistrations() ERROR routing registrations\n");
}

bool rmdSchedulerRegistrationManager::doSaveSchedulerRegistrations(
    ContextList<SchedulerRegistration> &list) {
    dprintfx(D::GENERAL, "Saving scheduler registrations.\n");
    std::vector<char> record;
    {
        PeerScope noPeer(nullptr);
        auto stream = NetRecordStream::overMemory();
        stream->encode();
        stream->updateMode = 0;
        int version = kVersion;
        bool ok = stream->route(version);
        if (!ok) dprintfx(D::ALWAYS, "rmdSchedulerRegistrationManager::doSaveSchedulerRegistrations() ERROR routing version\n");
        if (ok) ok = list.routeFastPath(*stream);
        if (!ok)
            dprintfx(D::ALWAYS, "rmdSchedulerRegistrationManager::doSaveSchedulerRegistrations() ERROR routing registrations\n");
        // endofrecord stands first so that the record is ended even when routing failed; either
        // failure returns before replaceFile, which leaves the file as it was.
        if (!stream->endofrecord(1) || !ok) return false;
        record = stream->buffer();
    }
    return SpoolFileAccess::replaceFile(
        path(), record, kMode, "registrations-written",
        "rmdSchedulerRegistrationManager::doSaveSchedulerRegistrations()");
}

// On true the lock is still held and the caller must finish with closeFile; on false there is no
// lock to release.
bool rmdSchedulerRegistrationManager::reload(const char *unavailable) {
    if (!openFile()) {
        dprintfx(D::ALWAYS, "%s", unavailable);
        return false;
    }
    ContextList<SchedulerRegistration> temp;
    prepare(temp);
    doLoadSchedulerRegistrations(temp);
    replaceSchedulerRegistrations(temp);
    return true;
}

void rmdSchedulerRegistrationManager::loadSchedulerRegistrations() {
    if (!reload("loadSchedulerRegistration() ERROR - Stream is not available.\n")) return;
    printSchedulerRegistrations(list_);
    closeFile();
}

// If memory holds one registration and another process has since saved two, reload brings in those
// two, and a new reg makes three to write.
void rmdSchedulerRegistrationManager::addSchedulerRegistration(SchedulerRegistration *reg) {
    if (!reload("addSchedulerRegistration() ERROR - Stream is not available.\n")) return;
    SchedulerRegistrationManager::addSchedulerRegistration(reg);
    doSaveSchedulerRegistrations(list_);
    closeFile();
}

bool rmdSchedulerRegistrationManager::removeSchedulerRegistration(const string &id) {
    if (!reload("removeSchedulerRegistration() ERROR - Stream is not available.\n")) return false;
    const bool removed = SchedulerRegistrationManager::removeSchedulerRegistration(id);
    // An unknown id changes nothing, so the file is not rewritten, yet the lock must still be
    // released. False means either no such id or a file that could not be locked.
    if (removed) doSaveSchedulerRegistrations(list_);
    closeFile();
    return removed;
}
