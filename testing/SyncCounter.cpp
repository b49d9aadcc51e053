#include "testing/SyncCounter.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace standin {
SyncCounter::SyncCounter(pid_t pid)
    : out_("/tmp/sync-counter." + std::to_string(getpid()) + "." + std::to_string(pid)) {
    std::string target = std::to_string(pid);
    child_ = fork();
    if (child_ == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execlp("perf", "perf", "stat", "-x,", "-o", out_.c_str(), "-e",
               "syscalls:sys_enter_fsync,syscalls:sys_enter_fdatasync,syscalls:sys_enter_syncfs",
               "-p", target.c_str(), static_cast<char *>(nullptr));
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
    waitpid(child_, &status, 0);
    child_ = -1;
    std::ifstream in(out_);
    long total = 0;
    int found = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find("sys_enter_") == std::string::npos) continue;
        total += std::atol(line.c_str());
        ++found;
    }
    unlink(out_.c_str());
    return found > 0 ? total : -1;
}
}  // namespace standin
