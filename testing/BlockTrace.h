// Records the requests one block device is sent while the object lives:
// a "perf record" child on the block layer's issue and completion
// tracepoints, every process's requests, stamped on the monotonic clock
// (comparable with std::chrono::steady_clock). Needs perf and the right
// to trace the whole system.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace standin {
class BlockTrace {
  public:
    struct Request {
        double seconds = 0;  // monotonic clock
        pid_t pid = 0;       // the process that issued or completed it
        bool issued = false; // issue, else completion
        bool flush = false;  // a flush of the device's cache
        long long sector = 0;  // the first one
        long sectors = 0;      // written or read; 0 for a flush
        bool write = false;
    };

    // Traces the device that holds path.
    explicit BlockTrace(const std::string &path);
    ~BlockTrace();
    BlockTrace(const BlockTrace &) = delete;
    BlockTrace &operator=(const BlockTrace &) = delete;

    // Whether perf is tracing (false: no perf, or no right to trace).
    bool tracing() const { return child_ > 0; }
    // Stops tracing: the device's requests in order, empty when nothing
    // was recorded.
    std::vector<Request> stop();

  private:
    std::string out_;
    std::string device_;  // "major,minor" as the tracepoints print it
    pid_t child_ = -1;
};
}  // namespace standin
