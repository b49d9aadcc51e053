/*
 * Keeps the current heartbeat map behind a mutex and lets an interval timer send from it. take()
 * stores a map and sets the timer, whose action calls beat(), which works on a copy from
 * current(). The lock is held only while the map is touched, never during a timer call or a send,
 * because the timer's action needs the same lock.
 */
#include "startd/AdapterHeartbeats.h"

#include <climits>

#include "runtime/base/Log.h"
#include "runtime/process/Timer.h"

namespace {
constexpr uint64_t kHeartbeatFlow = 0x100000;
}  // namespace

class AdapterHeartbeatTimer : public IntervalTimer {
  public:
    explicit AdapterHeartbeatTimer(AdapterHeartbeats &owner) : IntervalTimer(0), owner_(owner) {}
    // Stopped here and not left to the base class, since by then owner_ and this class's
    // do_action() would already be gone.
    ~AdapterHeartbeatTimer() override { stop(); }

  protected:
    void do_action() override { owner_.beat(); }

  private:
    AdapterHeartbeats &owner_;
};

AdapterHeartbeats::AdapterHeartbeats() : timer_(std::make_unique<AdapterHeartbeatTimer>(*this)) {}

AdapterHeartbeats::~AdapterHeartbeats() { stop(); }

void AdapterHeartbeats::reset(bool regionManager) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        map_ = regionManager ? std::make_unique<ZqAdapterHeartbeat>() : nullptr;
    }
    // Interval 0 silences the timer whether or not a region manager exists; only a later take()
    // sets another one.
    timer_->update_interval(0);
}

bool AdapterHeartbeats::exists() const {
    std::lock_guard<std::mutex> hold(lock_);
    return map_ != nullptr;
}

bool AdapterHeartbeats::take(const ZqAdapterHeartbeat &map) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (!map_) return false;
        *map_ = map;
    }
    // An interval the timer cannot hold stops the beating rather than
    // wrapping into another one.
    const int seconds = map.interval;
    // Seconds become milliseconds: 30 gives 30000. The largest accepted value is 2147483, as
    // 2147484 * 1000 would exceed INT_MAX; that, zero and negative values give 0.
    const int ms = seconds > 0 && seconds <= INT_MAX / 1000 ? seconds * 1000 : 0;
    dprintfx(0x20000, "HB: adapter heartbeat interval is %d\n", seconds);
    dprintfx(0x2020000, "HB: Starting heartbeat timer with interval %d\n", seconds);
    timer_->update_interval(ms);
    // Without the wake-up the first beat would wait for the timer instead of going out at once.
    if (ms > 0) timer_->wakeup();
    return true;
}

ZqAdapterHeartbeat AdapterHeartbeats::current() const {
    std::lock_guard<std::mutex> hold(lock_);
    return map_ ? *map_ : ZqAdapterHeartbeat();
}

void AdapterHeartbeats::stop() {
    if (timer_) timer_->stop();
}

void AdapterHeartbeats::beat() {
    // The copy keeps a slow send from blocking take() or reset(). A map replaced during the loop
    // takes effect at the next beat.
    const ZqAdapterHeartbeat map = current();
    for (const auto &[own, regionManager] : map.pairs) {
        string why;
        // A beat that cannot leave (an interface down) is the missed beat
        // the region manager counts.
        if (HeartbeatDatagram::send(own, regionManager, map.port, why) != 0)
            dprintfx(kHeartbeatFlow, "HB: No heartbeat from %s to %s:%d: %s.\n", own.c_str(),
                     regionManager.c_str(), map.port, why.c_str());
    }
}
