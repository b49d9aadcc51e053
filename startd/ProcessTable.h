// ProcessTable: the machine's processes as the process file system
// (PROC_ROOT, "/proc" by default) showed them at the last walk, and the
// usage of a starter's process tree summed from them. The usage passes
// and the reaper of a starter take the lock ("process table") for write
// around a walk and their use of its entries.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "runtime/base/String.h"
#include "runtime/model/Rusage.h"
#include "runtime/sync/Semaphore.h"

// One process as its stat file reads (times in clock ticks).
struct _ProcInfo {
    int pid = 0;
    int ppid = 0;
    int session = 0;
    char state = 0;
    uint64_t flags = 0;
    int64_t utime = 0, stime = 0, cutime = 0, cstime = 0;
    uint64_t minflt = 0, cminflt = 0, majflt = 0, cmajflt = 0;
    uint64_t nswap = 0, cnswap = 0;
    // When the process started (field 22): a pid reused since the walk
    // has another.
    uint64_t starttime = 0;
    char comm[17] = {};
};

struct ProcessTableEntry {
    int pid = 0;
    int ppid = 0;
    // "*zombie*", "*kernel*" or the command name; for the log only.
    char name[64] = {};
    const _ProcInfo *info = nullptr;

    // The process's own usage and its reaped children's.
    void get_usage(Rusage &own, Rusage &children) const;
};

// The usage times scaled by the machine's speed factor.
void cpuscaleRusage(Rusage &usage, float factor);
// sum += part; -4 when part holds times that are no times.
int update_rusage(Rusage &sum, const Rusage &part);

class ProcessTable {
  public:
    ProcessTable();
    ProcessTable(const ProcessTable &) = delete;
    ProcessTable &operator=(const ProcessTable &) = delete;

    Semaphore &lock() { return lock_; }

    // Reads every process under root: 1, or 0 when the directory or a
    // process's stat file cannot be read as one (a process that ended
    // meanwhile is skipped). The caller holds the lock.
    int walk_tree(const string &root);
    int GetProcInfo(const string &root);
    // The fields of one stat line; the number of fields it has (the
    // command name, which may hold blanks and ")", counts as one).
    static int setFieldsFromStat(_ProcInfo &info, const char *text, size_t length);

    // Adds the starter's own usage to starterUsage, and to jobUsage its
    // reaped children's and that of every live process below it.
    void collect_job_usage(const ProcessTableEntry &starter, Rusage &starterUsage,
                           Rusage &jobUsage, float factor) const;
    void scan_tree(int starterPid, Rusage &jobUsage, float factor) const;

    // A child of a process at the last walk, with its start time.
    struct Child {
        int pid;
        uint64_t starttime;
    };
    // The children pid had at the last walk, in walk order; their number.
    int get_child_pids(int pid, std::vector<Child> &out) const;
    // What a starter (the leader of session starterPid) left at the last
    // walk: its children, every live process of its session, which its
    // ended children's processes keep whoever their parent is now, and
    // everything below them; their number.
    int get_leftover_pids(int starterPid, std::vector<Child> &out) const;
    // Sends sig to the process when root still shows it with that start
    // time (the check and the signal go through one pid descriptor, so a
    // pid reused meanwhile is never hit): 0, or -errno (-ESRCH when it is
    // gone or another process).
    static int signalIfSame(const string &root, const Child &child, int sig);

    const std::vector<ProcessTableEntry> &entries() const { return entries_; }
    const ProcessTableEntry *find(int pid) const;
    int processCount() const { return static_cast<int>(infos_.size()); }

  private:
    // The entries' indexes ordered by parent pid, for the tree scans.
    void indexByParent();
    template <class F>
    void forEachChild(int ppid, F &&f) const;

    Semaphore lock_{1, 0};
    std::vector<_ProcInfo> infos_;
    std::vector<ProcessTableEntry> entries_;
    std::vector<int> byParent_;
    std::vector<int> byPid_;
};
