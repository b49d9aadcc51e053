/*
 * Runs perf as a child process attached to the target and turns its report into counts. The
 * constructor forks perf and gives it time to attach; stop interrupts it, waits for it to finish
 * the report, then parses and deletes the file. The wait counts are valid only after stop, and
 * only the first stop returns a result.
 */
#include "testing/SyncCounter.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace standin {
namespace {
// FUTEX_WAIT_PRIVATE (a mutex found taken) and FUTEX_WAIT_BITSET_PRIVATE,
// with either clock (a condition's wait), as the C library issues them.
constexpr const char *kMutexWait = "op == 128";
// 137 is operation 9 plus the private flag 128; 393 adds 256, the realtime clock flag.
constexpr const char *kConditionWait = "op == 137 || op == 393";
}  // namespace

SyncCounter::SyncCounter(pid_t pid, Events events)
    : out_("/tmp/sync-counter." + std::to_string(getpid()) + "." + std::to_string(pid)) {
    std::string target = std::to_string(pid);
    std::vector<std::string> args = {
        "perf", "stat", "-x,", "-o", out_, "-e",
        "syscalls:sys_enter_fsync,syscalls:sys_enter_fdatasync,syscalls:sys_enter_syncfs"};
    // A --filter applies to the event named just before it, so the futex event is listed twice,
    // once for each kind of wait.
    if (events == kWaits)
        args.insert(args.end(), {"-e", "lock:contention_begin", "-e", "syscalls:sys_enter_futex",
                                 "--filter", kMutexWait, "-e", "syscalls:sys_enter_futex",
                                 "--filter", kConditionWait});
    args.insert(args.end(), {"-p", target});
    child_ = fork();
    if (child_ == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp("perf", argv.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent. Without perf no
        // report appears, and stop returns -1.
        _exit(127);
    }
    // perf attaches within a moment; the caller's process is idle meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

SyncCounter::~SyncCounter() { stop(); }

long SyncCounter::stop() {
    if (child_ <= 0) return -1;
    kill(child_, SIGINT);
    int status = 0;
    // perf writes its totals after the SIGINT, so the file is complete only once the child has
    // ended.
    waitpid(child_, &status, 0);
    child_ = -1;
    std::ifstream in(out_);
    long total = 0;
    int found = 0;
    // The futex lines come in the order given: mutex waits, then
    // condition waits.
    int futexLines = 0;
    for (std::string line; std::getline(in, line);) {
        // With -x, the count is the first field, so atol reads 12 from
        // "12,,syscalls:sys_enter_fsync". The futex test must precede the general "sys_enter_"
        // test, which would otherwise add lock waits to the syncs.
        const long n = std::atol(line.c_str());
        if (line.find("lock:contention_begin") != std::string::npos) {
            kernelLocks_ = n;
        } else if (line.find("sys_enter_futex") != std::string::npos) {
            (futexLines++ == 0 ? mutexes_ : conditions_) = n;
        } else if (line.find("sys_enter_") != std::string::npos) {
            total += n;
            ++found;
        }
    }
    unlink(out_.c_str());
    return found > 0 ? total : -1;
}
}  // namespace standin
