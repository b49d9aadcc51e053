/*
 * Gives each name asking for one its own range of job keys and keeps the sets in a file guarded by
 * a separate lock file. Loading fills list_ and its two indexes, byName_ and startUsed_. A request
 * for a new name takes the lowest free range and waits until a save round has dealt with it; one
 * thread writes while the others wait and share the outcome. Callers of getJobKeySet hold lock_,
 * which is released during the waits and the disk writes.
 */
#include "resmgr/JobKeySetManager.h"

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
// A keys file holds at most 32,767 sets of short names; more than this is
// not a keys file.
constexpr size_t kMaxFileBytes = 64u << 20;
}  // namespace

// startUsed_ is indexed by range number, counted from 1; the extra slot is number 0, which is
// never handed out.
JobKeySetManager::JobKeySetManager() : startUsed_(kSetCount + 1, false) {
    list_.ownsElements = 0;
    list_.lookupByKey = 0;
    ContextFactory::add_default_allocator(ZQ_TYPE_JOB_KEY_SET, [] { return new JobKeySet; });
}

JobKeySetManager::~JobKeySetManager() {
    // Closing the descriptor ends the fcntl lock.
    if (lockFd_ >= 0) ::close(lockFd_);
    destroyJobKeySets();
}

// Does nothing when the lock is held already, since lockFd_ stays open for as long as the lock
// lasts. A failed try is followed by a sleep of one second, so a call can block for kLockAttempts
// seconds or more.
bool JobKeySetManager::lockFile() {
    if (lockFd_ >= 0) return true;
    // The lock sits on a file of its own because saving replaces the keys file: a lock on the
    // replaced file would not cover the new one.
    const string lockFile = lockPath();
    int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kMode);
    // The umask can take bits from the mode given to open, and an existing file keeps its old
    // mode, so fchmod sets the mode explicitly.
    if (fd < 0 || fchmod(fd, kMode) != 0) {
        dprintfx(D::ALWAYS, "Error opening file %s\n", lockFile.c_str());
        if (fd >= 0) ::close(fd);
        return false;
    }
    bool locked = false;
    for (int attempt = 1; attempt <= kLockAttempts && !locked; ++attempt) {
        dprintfx(D::LOCKS, "JobKeySetManager::openFile() LOCK: Attempting to lock %s\n", lockFile.c_str());
        locked = SpoolFileAccess::lockWholeFile(fd, F_WRLCK);
        if (locked) {
            dprintfx(D::LOCKS, "JobKeySetManager::openFile() LOCK: Acquired lock on %s\n", lockFile.c_str());
        } else {
            dprintfx(D::LOCKS,
                     "JobKeySetManager::openFile() LOCK: Attempt %d out of %d to lock %s did not succeed\n",
                     attempt, kLockAttempts, lockFile.c_str());
            sleep(1);
        }
    }
    if (!locked) {
        dprintfx(D::LOCKS,
                 "JobKeySetManager::openFile() LOCK: Failed to acquire a lock on %s after %i attempts\n",
                 lockFile.c_str(), kLockAttempts);
        dprintfx(D::LOCKS,
                 "JobKeySetManager::openFile() LOCK: Make sure %s is not already locked by some other process\n",
                 lockFile.c_str());
        ::close(fd);
        return false;
    }
    lockFd_ = fd;
    return true;
}

// After true the caller holds the file lock and must call closeFile; after false nothing is held.
bool JobKeySetManager::openFile() {
    if (!lockFile()) return false;
    struct stat st;
    // Only a missing file is dealt with here. Any other stat error is left for the read that
    // follows to report.
    if (::stat(path().c_str(), &st) == 0 || errno != ENOENT) return true;
    // The file is new, or was removed while the daemon ran: it is written
    // with every set known, so that no range held is ever handed out again.
    if (list_.elements.count() == 0)
        dprintfx(D::GENERAL,
                 "Job Key Sets file is new and will be initialized to contain no Job Key Sets.\n");
    else
        dprintfx(D::ALWAYS,
                 "Job Key Sets file %s is missing; it is written again with the %d Job Key Sets known.\n",
                 path().c_str(), list_.elements.count());
    doSaveJobKeySets(list_);
    return true;
}

// Does nothing without a lock, so it may be called after a failed lockFile, as saveRound does.
void JobKeySetManager::closeFile() {
    if (lockFd_ < 0) return;
    const string lockFile = lockPath();
    if (!SpoolFileAccess::lockWholeFile(lockFd_, F_UNLCK))
        dprintfx(D::ALWAYS, "JobKeySetManager::closeFile() LOCK: ERROR unlocking %s, reason: %s\n",
                 lockFile.c_str(), strerror(errno));
    else
        dprintfx(D::LOCKS, "JobKeySetManager::closeFile() LOCK: Released lock on %s\n",
                 lockFile.c_str());
    ::close(lockFd_);
    lockFd_ = -1;
}

// On Partial the list may still hold the sets read before the damage; the caller decides whether
// to use them.
JobKeySetManager::Load JobKeySetManager::doLoadJobKeySets(ContextList<JobKeySet> &list) {
    dprintfx(D::GENERAL, "Loading Job Key Sets.\n");
    std::vector<char> bytes;
    bool missing = false;
    if (!SpoolFileAccess::readWholeFile(path(), bytes, kMaxFileBytes, &missing)) {
        dprintfx(D::ALWAYS, "JobKeySetManager::doLoadJobKeySets() ERROR reading %s: %s\n",
                 path().c_str(), strerror(errno));
        return Load::Partial;
    }
    // The file is no peer's: its form is the one of this release.
    PeerScope noPeer(nullptr);
    auto stream = NetRecordStream::overMemory(std::move(bytes));
    stream->decode();
    int version = 0;
    if (!stream->skiprecord() || !stream->route(version)) {
        dprintfx(D::ALWAYS, "JobKeySetManager::doLoadJobKeySets() ERROR routing version\n");
        return Load::Partial;
    }
    int ok = list.routeFastPath(*stream);
    // Whatever the file says, the list holds its sets by reference only.
    list.ownsElements = 0;
    list.lookupByKey = 0;
    if (!ok) {
        dprintfx(D::ALWAYS, "JobKeySetManager::doLoadJobKeySets() ERROR routing registrations\n");
        return Load::Partial;
    }
    return Load::Whole;
}

// Kept apart from writeFile because it walks the list and so needs lock_, while writing needs only
// the finished bytes; saveRound releases lock_ between the two. The record is filled in only on
// success.
bool JobKeySetManager::encodeJobKeySets(ContextList<JobKeySet> &list, std::vector<char> &record) {
    PeerScope noPeer(nullptr);
    auto stream = NetRecordStream::overMemory();
    stream->encode();
    // Replace mode: a reader takes the list as it stands.
    stream->updateMode = 0;
    int version = kVersion;
    bool ok = stream->route(version);
    if (!ok) dprintfx(D::ALWAYS, "JobKeySetManager::doSaveJobKeySets() ERROR routing version\n");
    if (ok) ok = list.routeFastPath(*stream);
    if (!ok) dprintfx(D::ALWAYS, "JobKeySetManager::doSaveJobKeySets() ERROR routing registrations\n");
    if (!stream->endofrecord(1)) ok = false;
    if (ok) record = stream->buffer();
    return ok;
}

bool JobKeySetManager::writeFile(const std::vector<char> &record) {
    return SpoolFileAccess::replaceFile(path(), record, kMode, "keys-written",
                                        "JobKeySetManager::doSaveJobKeySets()");
}

bool JobKeySetManager::doSaveJobKeySets(ContextList<JobKeySet> &list) {
    dprintfx(D::GENERAL, "Saving Job Key Sets.\n");
    std::vector<char> record;
    return encodeJobKeySets(list, record) && writeFile(record);
}

void JobKeySetManager::loadJobKeySets() {
    if (!openFile()) {
        dprintfx(D::ALWAYS, "loadJobKeySets() ERROR - Stream is not available.\n");
        return;
    }
    ContextList<JobKeySet> temp;
    temp.ownsElements = 0;
    temp.lookupByKey = 0;
    // Sets read before the damage are taken over as well, so known names still get their ranges;
    // partial_ holds back new ones.
    partial_ = doLoadJobKeySets(temp) == Load::Partial;
    if (partial_)
        dprintfx(D::ALWAYS,
                 "Job Key Sets file %s is damaged: the %d sets before the damage are answered; no new job key range is given until the whole file reads again.\n",
                 path().c_str(), temp.elements.count());
    replaceJobKeySets(temp);
    printJobKeySets(list_);
    closeFile();
}

// Takes over the file only if it reads whole and still has each set of list_ with the same name
// and start. If m1 was known with 0x10000 and the file now says 0x20000, the answer is false, and
// list_ and partial_ stay as they are. The caller holds the file lock.
bool JobKeySetManager::reloadAfterDamage() {
    ContextList<JobKeySet> temp;
    temp.ownsElements = 0;
    temp.lookupByKey = 0;
    if (doLoadJobKeySets(temp) == Load::Partial) return false;
    // Every set the daemon answered must still be there.
    for (UiLink<JobKeySet> *l = list_.elements.firstLink(); l && l->elem; l = l->next) {
        bool found = false;
        for (UiLink<JobKeySet> *m = temp.elements.firstLink(); m && m->elem && !found; m = m->next)
            found = m->elem->_name == l->elem->_name &&
                    m->elem->_job_key_range_start == l->elem->_job_key_range_start;
        if (!found) return false;
    }
    replaceJobKeySets(temp);
    partial_ = false;
    return true;
}

// Called with lock_ held, which may be released and taken again before the return. The set
// answered stays in list_ and belongs to it; null means that no range could be given.
JobKeySet *JobKeySetManager::getJobKeySet(const string &name) {
    auto known = byName_.find(name);
    if (known != byName_.end()) {
        JobKeySet *set = known->second;
        // A set given to another request of this name and not yet on disk
        // is answered once it is.
        auto pending = pendingByName_.find(name);
        // The set must not be touched after a failed wait, as forgetLost may have removed it by
        // then.
        if (pending != pendingByName_.end() && !waitDurable(pending->second)) return nullptr;
        dprintfx(D::GENERAL, "JobKeySet <name=\"%s\", job_key_range_start=0x%x> located.\n",
                 set->_name.c_str(), set->_job_key_range_start);
        return set;
    }
    dprintfx(D::GENERAL, "getJobKeySet(): \"%s\" requests JobKeySet for the first time.\n",
             name.c_str());
    // A range recorded beyond the damage would look free in startUsed_, so the file has to read
    // whole before a new one is chosen.
    if (partial_) {
        if (!openFile()) {
            dprintfx(D::ALWAYS, "getJobKeySet() ERROR - Stream is not available.\n");
            return nullptr;
        }
        bool whole = reloadAfterDamage();
        closeFile();
        if (!whole) {
            dprintfx(D::ALWAYS,
                     "getJobKeySet() ERROR - Job Key Sets file %s is damaged; no new job key range is given.\n",
                     path().c_str());
            return nullptr;
        }
    }
    // Takes the lowest free number: with 1 and 2 in use, i is 3 and the range starts at 0x30000.
    for (int i = 1; i <= kSetCount; ++i) {
        if (startUsed_[i]) continue;
        auto *set = new JobKeySet(name, i * kRangeSize);
        dprintfx(D::GENERAL,
                 "JobKeySet <name=\"%s\", job_key_range_start=0x%x> assigned for the first time.\n",
                 set->_name.c_str(), set->_job_key_range_start);
        // The set joins list_ and gets its generation under one hold of lock_, so the next round
        // both writes it and counts it in upTo.
        addJobKeySet(set);
        const uint64_t gen = ++assigned_;
        pending_.push_back({gen, set});
        pendingByName_[name] = gen;
        return waitDurable(gen) ? set : nullptr;
    }
    dprintfx(D::ALWAYS, "getJobKeySet() ERROR - Ran out of free JobKeySets.\n");
    return nullptr;
}

// Enters and leaves with lock_ held. A thread that finds no round running saves for everyone; the
// others sleep until the round ends and then look again. If a round covers generations up to 5 and
// number 6 arrives during the write, 6 is not settled by that round and needs the next.
bool JobKeySetManager::waitDurable(uint64_t gen) {
    for (;;) {
        // Tested before lost_, since a later failed round can raise lost_ above generations
        // already saved: with saved_ at 5 and lost_ at 7, generation 4 is answered as saved.
        if (gen <= saved_) return true;
        if (gen <= lost_) return false;
        if (!saving_) {
            saveRound();
            continue;
        }
        uint64_t seen;
        {
            std::lock_guard<std::mutex> guard(roundLock_);
            // Read while lock_ is still held. The running round needs lock_ before it can raise
            // rounds_, so its end cannot slip by between the test of saving_ and this reading.
            seen = rounds_;
        }
        // Must be released before sleeping, or the saving thread could not take it back to finish
        // its round.
        lock_.v();
        {
            std::unique_lock<std::mutex> guard(roundLock_);
            // Comparing with seen covers both a wakeup without cause and a round that ended before
            // the wait began.
            roundDone_.wait(guard, [&] { return rounds_ != seen; });
        }
        lock_.p();
    }
}

// Enters and leaves with lock_ held, and is called only while saving_ is false; setting it keeps a
// second round from starting while lock_ is released.
void JobKeySetManager::saveRound() {
    saving_ = true;
    // Taken under the same hold of lock_ as the encoding, so the record includes the pending sets
    // up to this generation and none assigned later.
    const uint64_t upTo = assigned_;
    dprintfx(D::GENERAL, "Saving Job Key Sets.\n");
    std::vector<char> record;
    bool ok = encodeJobKeySets(list_, record);
    // The sync and the rename run without the lock: requests that come
    // meanwhile are assigned and join the next round.
    lock_.v();
    if (ok) {
        // Uses lockFile and not openFile: openFile reads list_, which is not protected here, and a
        // missing file needs no first write when the record replaces it whole.
        ok = lockFile();
        if (!ok) dprintfx(D::ALWAYS, "getJobKeySet() ERROR - Stream is not available.\n");
    }
    if (ok) ok = writeFile(record);
    closeFile();
    lock_.p();
    saving_ = false;
    if (ok) {
        saved_ = upTo;
        // Sets assigned during the write have a higher generation and stay pending for the next
        // round.
        std::erase_if(pending_, [&](const Pending &p) {
            if (p.gen > upTo) return false;
            pendingByName_.erase(p.set->_name);
            return true;
        });
    } else {
        forgetLost(upTo);
    }
    {
        std::lock_guard<std::mutex> guard(roundLock_);
        // Raised after a failed round too, so that the waiting threads wake and find their
        // generation in lost_.
        ++rounds_;
    }
    roundDone_.notify_all();
}

void JobKeySetManager::forgetLost(uint64_t upTo) {
    // Sets that never reached the disk were never answered: they go, so
    // that their ranges are never held in memory only.
    lost_ = upTo;
    // Collected first, so that pending_ no longer refers to the sets when they are removed from
    // the list.
    std::vector<JobKeySet *> gone;
    std::erase_if(pending_, [&](const Pending &p) {
        if (p.gen > upTo) return false;
        gone.push_back(p.set);
        return true;
    });
    for (JobKeySet *set : gone) {
        // Both indexes are cleared by the set's name before delete_elem, which may release the
        // last reference to the set.
        pendingByName_.erase(set->_name);
        byName_.erase(set->_name);
        int start = set->_job_key_range_start;
        // Frees the number, so that a later request can be given the same range.
        if (start >= kFirstStart && start % kRangeSize == 0) startUsed_[start / kRangeSize] = false;
        UiList<JobKeySet>::cursor_t c = nullptr;
        list_.delete_elem(set, c);
    }
}

void JobKeySetManager::addJobKeySet(JobKeySet *set) {
    UiList<JobKeySet>::cursor_t c = nullptr;
    list_.insert_last(set, c);
    index(set);
}

// Moves the sets over in order and indexes each one. The other list ends empty, so its destruction
// releases none of them.
void JobKeySetManager::replaceJobKeySets(ContextList<JobKeySet> &other) {
    destroyJobKeySets();
    UiList<JobKeySet>::cursor_t c = nullptr;
    // The other list's references pass to this one.
    while (JobKeySet *set = other.elements.delete_first()) {
        list_.elements.insert_last(set, c);
        index(set);
    }
}

void JobKeySetManager::destroyJobKeySets() {
    list_.clearList();
    // byName_ holds plain pointers to the sets in list_, so it may not outlive their removal.
    clearIndex();
}

void JobKeySetManager::index(JobKeySet *set) {
    // With a name that occurs twice, emplace keeps the first set as the one answered, but the
    // starts of both are marked as used.
    byName_.emplace(set->_name, set);
    int start = set->_job_key_range_start;
    // A start read from the file may be no multiple of the range size; it then marks nothing.
    // Otherwise 0x30000 marks number 3, and 0x7fff0000, the largest multiple an int can hold,
    // marks 32767.
    if (start >= kFirstStart && start % kRangeSize == 0) startUsed_[start / kRangeSize] = true;
}

void JobKeySetManager::clearIndex() {
    byName_.clear();
    startUsed_.assign(kSetCount + 1, false);
}

void JobKeySetManager::printJobKeySets(ContextList<JobKeySet> &list) {
    for (UiLink<JobKeySet> *l = list.elements.firstLink(); l && l->elem; l = l->next)
        dprintfx(D::GENERAL, "JobKeySet <name=\"%s\", job_key_range_start=0x%x>\n",
                 l->elem->_name.c_str(), l->elem->_job_key_range_start);
}
