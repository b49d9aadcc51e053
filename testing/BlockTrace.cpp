/*
 * Forks a system-wide perf record that writes to a file in /tmp and, when stopped, has perf script
 * print that file as text, keeping the lines of one device as requests. child_ carries the state:
 * it is positive while a recorder is held and -1 before the fork, after a failed start and once
 * stop() has reaped it. A second stop(), such as the destructor's, therefore returns an empty list
 * at once.
 */
#include "testing/BlockTrace.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>

namespace standin {
namespace {
using Clock = std::chrono::steady_clock;

// One "perf script -F pid,time,event,trace" line of a request, e.g.
//   10653 715.232401: block:block_rq_issue: 254,0 WM 8192 () 350486536 + 16 ...
//   0 715.232613: block:block_rq_complete: 254,0 WM () 350486536 + 16 ...
bool parseRequest(const std::string &line, const std::string &device, BlockTrace::Request &r) {
    std::istringstream in(line);
    std::string time, event, dev, rwbs;
    // The device is compared as text, so "254,0" must match exactly; a line with fewer than five
    // words is refused too.
    if (!(in >> r.pid >> time >> event >> dev >> rwbs) || dev != device) return false;
    if (event == "block:block_rq_issue:")
        r.issued = true;
    else if (event != "block:block_rq_complete:")
        return false;
    // stod ends at the colon perf puts after the time: "715.232401:" gives 715.232401.
    r.seconds = std::stod(time);
    // Only a leading F counts as a flush, while a W counts anywhere: "FWS" sets both flags, "WF"
    // only write.
    r.flush = rwbs[0] == 'F';
    r.write = rwbs.find('W') != std::string::npos;
    // The issue prints the bytes first; both then "() sector + sectors".
    std::string word, before;
    while (in >> word && word != "+") before = word;
    if (!(in >> r.sectors)) r.sectors = 0;
    // The loop leaves the word ahead of the plus sign in before: "350486536 + 16" gives sector
    // 350486536 and 16 sectors. Without a plus sign both are 0.
    r.sector = r.sectors > 0 ? std::strtoll(before.c_str(), nullptr, 10) : 0;
    return true;
}
}  // namespace

BlockTrace::BlockTrace(const std::string &path)
    : out_("/tmp/block-trace." + std::to_string(getpid())) {
    struct stat st;
    // child_ is still -1 here, so tracing() is false.
    if (::stat(path.c_str(), &st) != 0) return;
    device_ = std::to_string(major(st.st_dev)) + "," + std::to_string(minor(st.st_dev));
    ::unlink(out_.c_str());
    child_ = fork();
    if (child_ == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        // Buffers of 4 MB: a disk that others keep busy would overflow the
        // default ones, and the requests lost would look like writes never
        // made.
        execlp("perf", "perf", "record", "-q", "-a", "-m", "1024", "-k", "CLOCK_MONOTONIC", "-o",
               out_.c_str(), "-e", "block:block_rq_issue", "-e", "block:block_rq_complete",
               nullptr);
        // Reached only when perf could not be executed. _exit skips the exit handlers and stdio
        // buffers copied from the parent.
        _exit(127);
    }
    if (child_ < 0) return;
    // perf writes its header once it traces; without one it failed.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    struct stat out;
    while (Clock::now() < deadline) {
        int status = 0;
        // The child is reaped here, so its pid may be reused; clearing child_ keeps stop() from
        // signalling it.
        if (waitpid(child_, &status, WNOHANG) == child_) {
            child_ = -1;
            return;
        }
        if (::stat(out_.c_str(), &out) == 0 && out.st_size > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

BlockTrace::~BlockTrace() {
    stop();
    ::unlink(out_.c_str());
}

std::vector<BlockTrace::Request> BlockTrace::stop() {
    std::vector<Request> requests;
    if (child_ <= 0) return requests;
    // perf record finishes its file on SIGINT, so the wait for its exit has to come before perf
    // script reads that file.
    kill(child_, SIGINT);
    int status = 0;
    waitpid(child_, &status, 0);
    child_ = -1;
    const std::string command =
        "perf script -i " + out_ + " -F pid,time,event,trace 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE *)> script(popen(command.c_str(), "r"), pclose);
    if (!script) return requests;
    std::string line;
    char buf[512];
    while (fgets(buf, sizeof buf, script.get())) {
        line += buf;
        // A line longer than the buffer arrives in pieces of up to 511 bytes, which are joined
        // until the newline comes.
        if (line.back() != '\n') continue;
        Request r;
        if (parseRequest(line, device_, r)) requests.push_back(r);
        line.clear();
    }
    return requests;
}
}  // namespace standin
