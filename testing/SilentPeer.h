// A peer that takes connections on a loopback port and then fails the
// daemon that talks to it: it never answers (Stalled: the bytes sent pile
// up unread), or it trickles a reply that never ends, one byte at a time
// (Trickling). Connections stay open until the object goes.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace standin {
class SilentPeer {
  public:
    enum Mode { Stalled, Trickling };
    SilentPeer(const std::string &address, int port, Mode mode);
    ~SilentPeer();
    SilentPeer(const SilentPeer &) = delete;
    SilentPeer &operator=(const SilentPeer &) = delete;

    bool listening() const { return fd_ >= 0; }
    // Connections taken so far.
    int accepted() const { return accepted_.load(); }

  private:
    void acceptLoop();
    void trickle();

    Mode mode_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::mutex lock_;
    std::vector<int> connections_;
    std::thread accepter_;
    std::thread trickler_;
};
}  // namespace standin
