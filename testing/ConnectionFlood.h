// Connections that leave a daemon's listeners mid-request: idle ones,
// slow ones that trickle a request byte by byte, half-sent requests and
// requests announcing sizes no peer sends. They stay open until the
// flood goes away, so that a test can end the daemon under them.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace standin {
class ConnectionFlood {
  public:
    ConnectionFlood() = default;
    ~ConnectionFlood();
    ConnectionFlood(const ConnectionFlood &) = delete;
    ConnectionFlood &operator=(const ConnectionFlood &) = delete;

    // count connections of each kind to the TCP port (and to the Unix
    // stream socket at unixPath unless it is empty), with a header of
    // transaction number (0 for a number no daemon serves); the number
    // opened.
    // The slow ones wait for startTrickling, after the last open.
    int open(int port, const std::string &unixPath, int number, int count);
    void startTrickling();
    int size() const { return static_cast<int>(fds_.size()); }

  private:
    void trickle();

    std::vector<int> fds_;
    struct Slow {
        int fd;
        std::string bytes;
    };
    // Filled before the trickler starts, which alone reads them then.
    std::vector<Slow> slow_;
    std::atomic<bool> stop_{false};
    std::thread trickler_;
};
}  // namespace standin
