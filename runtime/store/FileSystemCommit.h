// FileSystemCommit: makes files written on one file system durable, data
// and names, with syncs shared by concurrent writers. A writer finishes
// its writes (data, creates, renames, unlinks) and calls makeDurable();
// one sync of the whole file system (syncfs, then a flush of the disk's
// cache) that began after the call covers every writer waiting meanwhile,
// so many arrivals at once cost one sync rather than one per file and one
// per directory. A writer whose data
// is durable already and who has only added or changed names in one
// directory notes them (noteNames) once made and calls makeNamesDurable():
// one sync of that directory covers everyone waiting for it, and it writes
// back no file data, so it costs far less than a sync of the whole file
// system and runs beside one. A sync of the file system that begins after
// the names were noted covers them too: a writer waits for such a sync
// when one runs or is due (others wait for it) and then needs no directory
// sync of its own. Syncs of a file system overlap in part (the kernel
// does their write-back passes one after the other, not their flushes of
// the disk's cache), so up to two run
// at once: a writer whose write came after the running one began starts
// the next at once rather than waiting for it to end, while the running
// one answers for few writes (writers come slowly); when it answers for
// many, the next waits for it and then answers for all that came
// meanwhile, which costs the disk less than overlapping syncs. Each runs on a
// descriptor of its own, which reports every write-back error since its
// last sync.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "runtime/base/String.h"
#include "runtime/store/GroupCommit.h"

class FileSystemCommit {
  public:
    FileSystemCommit() = default;
    ~FileSystemCommit();
    FileSystemCommit(const FileSystemCommit &) = delete;
    FileSystemCommit &operator=(const FileSystemCommit &) = delete;

    // Everything the calling thread wrote under directory (on its file
    // system) before the call is durable: 0, or -1 with errno (the sync
    // failed, or the directory cannot be opened).
    int makeDurable(const string &directory);
    // Notes that the calling thread has made names in directory (creates,
    // renames, unlinks): the number to make them durable by, or 0 with
    // errno when the directory cannot be opened.
    uint64_t noteNames(const string &directory);
    // The names noted as names are durable: 0, or -1 with errno. The data
    // of the files named is not: make it durable first.
    int makeNamesDurable(const string &directory, uint64_t names);
    // Syncs run so far, of the file system and of the directory.
    uint64_t syncCount();

    // Another store on the same file system, whose writes each sync covers
    // too: before a sync starts the rider notes how far that store's
    // writes go, and the call it returns tells the store once the sync
    // succeeded. An empty rider ends the sharing; no sync then runs with
    // the old one any more.
    using Rider = std::function<std::function<void()>()>;
    void shareWith(Rider rider);

  private:
    // A directory written under, with a descriptor kept open while the
    // commit lives (a sync may still be using it), and its two kinds of
    // shared sync: the file system's and the directory's own.
    static constexpr size_t kFileSystemSyncsAtOnce = 2;
    static constexpr uint64_t kFewWritesForAnotherSync = 4;
    struct Directory {
        string path;
        int fd = -1;
        GroupCommit data{kFileSystemSyncsAtOnce, kFewWritesForAnotherSync};
        GroupCommit names;
        // The last name noted when each running sync of the file system
        // began, which that sync will answer for.
        std::multiset<uint64_t> namesInDataSyncs;
        // Descriptors of the directory for the syncs of the file system,
        // one per sync running at once, kept open while the commit lives.
        std::vector<int> syncFds;
        std::vector<int> idleSyncFds;
    };
    // The directory's entry, opened on first use; null (errno) when it
    // cannot be opened.
    Directory *directoryLocked(const string &path);
    // A descriptor of d for one sync of the file system (an idle one, or a
    // new one), or -1 with errno; handed back to idleSyncFds after it.
    int syncFdLocked(Directory &d);

    std::mutex lock_;
    // Few (a daemon writes under its spool), never removed.
    std::vector<std::unique_ptr<Directory>> directories_;
    // Replaced only while no sync of the file system runs (under the
    // lock, after quiesce).
    Rider rider_;
};
