// The daemon's timers. The context timer checks every SCHEDD_INTERVAL
// seconds whether a failed spool can be used again.
#include <climits>

#include "runtime/base/Log.h"
#include "runtime/config/Keyword.h"
#include "schedd/LmDaemon.h"

namespace {
constexpr int kDefaultScheddInterval = 120;

class ContextTimer : public IntervalTimer {
  public:
    explicit ContextTimer(LmDaemon &daemon) : daemon_(daemon) {}
    ~ContextTimer() override { stop(); }

  protected:
    void do_action() override { LmDaemon::checkSpool(&daemon_); }

  private:
    LmDaemon &daemon_;
};
}  // namespace

void LmDaemon::init_wakeup_timers() {
    int seconds = static_cast<int>(clusterInt(Kw::SCHEDD_INTERVAL, 0));
    if (seconds <= 0) {
        seconds = kDefaultScheddInterval;
        dprintfx(D::ALWAYS, "init_wakeup_timers: Using default SCHEDD_INTERVAL %d.\n", seconds);
    } else {
        dprintfx(D::ALWAYS, "init_wakeup_timers: Set SCHEDD_INTERVAL to %d.\n", seconds);
    }
    // The period is kept in milliseconds in an int.
    const int ms = seconds > INT_MAX / 1000 ? INT_MAX : seconds * 1000;
    std::lock_guard<std::mutex> hold(contextTimerLock_);
    if (!contextTimer_) contextTimer_ = std::make_unique<ContextTimer>(*this);
    contextTimer_->update_interval(ms);
}

void LmDaemon::stopWakeupTimers() {
    // The wait for a running action is made without the lock: the action
    // may wait for a transaction that wakes the timer.
    IntervalTimer *timer = nullptr;
    {
        std::lock_guard<std::mutex> hold(contextTimerLock_);
        timer = contextTimer_.get();
    }
    if (timer) timer->stop();
}

void LmDaemon::wakeContextTimer() {
    std::lock_guard<std::mutex> hold(contextTimerLock_);
    if (contextTimer_) contextTimer_->wakeup();
}
