// JobKeySetManager: the job-key sets handed out so far and the file "keys"
// in the spool directory that keeps them across restarts. Each job-queue
// daemon, by the name of its machine (compared exactly), gets the first
// free multiple of 0x10000 below 0x80000000 the first time it asks, and the
// same start ever after.
//
// The file holds one XDR record: the version 210, then the sets as an
// untagged context list. It is replaced whole: written to "keys.tmp",
// synced, renamed over "keys" and the directory synced, so that a crash
// leaves the old list or the new one. While the file is used, the process
// holds a whole-file fcntl write lock on "keys.lock" (which a rename never
// replaces), so that a second resource manager on the same spool waits its
// turn or gives up after five attempts a second apart.
//
// Callers hold lock() for write around every operation; it is taken alone,
// before any other daemon lock but "Configuration". A name asked for the
// first time gets its set in memory at once; the answer waits until the set
// is on disk. One caller writes the file while the others wait with the
// lock given up, so that the sets assigned meanwhile share the next write
// (one sync and one rename for all of them).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "lib/ContextList.h"
#include "resmgr/JobKeySet.h"
#include "runtime/sync/Semaphore.h"

class JobKeySetManager {
  public:
    static constexpr int kFirstStart = 0x10000;
    static constexpr int kRangeSize = 0x10000;
    static constexpr int kSetCount = 0x7fff;  // starts 0x10000 .. 0x7fff0000
    static constexpr int kLockAttempts = 5;

    JobKeySetManager();
    virtual ~JobKeySetManager();
    JobKeySetManager(const JobKeySetManager &) = delete;
    JobKeySetManager &operator=(const JobKeySetManager &) = delete;

    Semaphore &lock() { return lock_; }
    void setSpoolDirectory(const string &dir) { spoolDirectory_ = dir; }
    const string &spoolDirectory() const { return spoolDirectory_; }
    string path() const { return spoolDirectory_ + "/" + fileName_; }
    string lockPath() const { return path() + ".lock"; }

    // Replaces the list with the file's contents (start-up). A file that
    // cannot be opened or locked leaves the list as it was.
    void loadJobKeySets();
    // The set of that name, assigned the first time; null when the file
    // cannot be used or every range is taken. The list keeps the answer.
    virtual JobKeySet *getJobKeySet(const string &name);
    virtual void addJobKeySet(JobKeySet *set);
    // Takes over other's sets; other is left empty.
    virtual void replaceJobKeySets(ContextList<JobKeySet> &other);
    virtual void destroyJobKeySets();
    void printJobKeySets(ContextList<JobKeySet> &list);

    int count() const { return list_.elements.count(); }
    // The last load stopped at damage: the sets before it are answered,
    // no new range is given until the whole file reads again.
    bool partial() const { return partial_; }

  private:
    enum class Load { Whole, Partial };

    bool lockFile();
    // lockFile, then a missing file is written with every set known.
    bool openFile();
    void closeFile();
    Load doLoadJobKeySets(ContextList<JobKeySet> &list);
    bool doSaveJobKeySets(ContextList<JobKeySet> &list);
    // The file's record for the list; false when it cannot be encoded.
    static bool encodeJobKeySets(ContextList<JobKeySet> &list, std::vector<char> &record);
    // Replaces the file with the record (temporary file, sync, rename,
    // directory sync).
    bool writeFile(const std::vector<char> &record);
    // Waits until the set assigned as number gen is on disk: true, or
    // lost with the write that failed: false. The caller holds lock().
    bool waitDurable(uint64_t gen);
    // Writes the list as it stands, with lock() given up meanwhile.
    void saveRound();
    void forgetLost(uint64_t upTo);
    // Re-reads the whole file after a partial load; true when it read whole.
    bool reloadAfterDamage();
    void index(JobKeySet *set);
    void clearIndex();

    Semaphore lock_{1, 0};
    string spoolDirectory_{"/tmp/spool"};
    string fileName_{"keys"};
    int lockFd_ = -1;
    ContextList<JobKeySet> list_;
    std::unordered_map<string, JobKeySet *> byName_;
    std::vector<bool> startUsed_;
    bool partial_ = false;

    // Sets given in memory and not yet on disk, by assignment number.
    struct Pending {
        uint64_t gen;
        JobKeySet *set;
    };
    std::vector<Pending> pending_;
    std::unordered_map<string, uint64_t> pendingByName_;
    uint64_t assigned_ = 0, saved_ = 0, lost_ = 0;
    bool saving_ = false;
    // Rounds finished, for the callers waiting without lock().
    std::mutex roundLock_;
    std::condition_variable roundDone_;
    uint64_t rounds_ = 0;
};
