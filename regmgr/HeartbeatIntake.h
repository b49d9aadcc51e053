// The heartbeats on their way from the listener to the adapter status
// path: the listener checks each datagram (its marker and, with machine
// authentication, its signature) and queues its source and time; the
// update thread takes everything queued at once and applies it. The
// listener never waits for anything but this queue's short lock.
#pragma once

#include <netinet/in.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "regmgr/AdapterStatusTree.h"
#include "runtime/net/AdapterHeartbeat.h"

class HeartbeatIntake {
  public:
    static constexpr const char *kMarker = HeartbeatDatagram::kMarker;
    static constexpr size_t kMarkerLength = HeartbeatDatagram::kMarkerLength;
    // The most of a plain heartbeat datagram read, and of a signed one.
    static constexpr size_t kPlainBytes = 64;
    static constexpr size_t kSignedBytes = 2048;

    struct Beat {
        in_addr_t source;
        int64_t when;
    };

    // How many bytes of a datagram to read now.
    static size_t readSize();
    // Queues one received datagram when it is a heartbeat from an interface
    // the tree watches (signed by that interface's machine when machine
    // authentication is on); logs and drops anything else.
    bool accept(const char *bytes, size_t n, const sockaddr_in &from, const AdapterStatusTree &tree,
                int64_t now);
    // Waits until beats are queued.
    void wait();
    // Everything queued, in arrival order.
    std::vector<Beat> take();
    // Applies beats to the tree; the interfaces that came up by them.
    static std::vector<AdapterStatusTree::Change> apply(AdapterStatusTree &tree,
                                                        const std::vector<Beat> &beats);

  private:
    std::mutex lock_;
    std::condition_variable posted_;
    std::vector<Beat> beats_;
};
