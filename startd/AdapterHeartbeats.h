// The adapter heartbeat object and its timer: the region manager's latest
// heartbeat map (AdapterHeartbeat, 190) and, every interval of it, one
// heartbeat from each paired interface of this machine to its
// region-manager interface. Without a region manager there is no object
// and a map is refused; a new region manager starts an empty one, which
// beats nothing until its map arrives.
#pragma once

#include <memory>
#include <mutex>

#include "runtime/net/AdapterHeartbeat.h"

class AdapterHeartbeatTimer;

class AdapterHeartbeats {
  public:
    AdapterHeartbeats();
    ~AdapterHeartbeats();
    AdapterHeartbeats(const AdapterHeartbeats &) = delete;
    AdapterHeartbeats &operator=(const AdapterHeartbeats &) = delete;

    // A new, empty object when a region manager exists, else none; beating
    // stops until the next map.
    void reset(bool regionManager);
    bool exists() const;
    // The region manager's map replaces the object's content and beating
    // starts now at its interval; false without an object.
    bool take(const ZqAdapterHeartbeat &map);
    // A copy of the object's content (empty without one).
    ZqAdapterHeartbeat current() const;
    // The timer stops for good (shutdown).
    void stop();
    // The timer's action: one beat per pair.
    void beat();

  private:
    mutable std::mutex lock_;
    std::unique_ptr<ZqAdapterHeartbeat> map_;
    std::unique_ptr<AdapterHeartbeatTimer> timer_;
};
