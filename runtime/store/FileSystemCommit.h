// FileSystemCommit: makes files written on one file system durable, data
// and names, with syncs shared by concurrent writers. A writer finishes
// its writes (data, creates, renames, unlinks) and calls makeDurable();
// one sync of the whole file system (syncfs) that began after the call
// covers every writer waiting meanwhile, so many arrivals at once cost one
// sync rather than one per file and one per directory.
#pragma once

#include <functional>
#include <mutex>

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
    // Syncs run so far.
    uint64_t syncCount();

    // Another store on the same file system, whose writes each sync covers
    // too: before a sync starts the rider notes how far that store's
    // writes go, and the call it returns tells the store once the sync
    // succeeded. An empty rider ends the sharing; no sync then runs with
    // the old one any more.
    using Rider = std::function<std::function<void()>()>;
    void shareWith(Rider rider);

  private:
    // Opens directory when it is not the one held: 0 or -1.
    int useLocked(const string &directory);

    std::mutex lock_;
    GroupCommit commit_;
    string directory_;
    int fd_ = -1;
    // Replaced only while no sync runs (under the lock, after quiesce).
    Rider rider_;
};
