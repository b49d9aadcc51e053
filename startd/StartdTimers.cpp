// The execution daemon's timers. The context timer checks for an orphaned
// daemon and counts the ticks towards the next machine report.
#include <unistd.h>

#include "runtime/base/Log.h"
#include "runtime/config/Keyword.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "startd/Startd.h"

namespace {
constexpr int kDefaultPollingSeconds = 5;

class ContextTimer : public IntervalTimer {
  public:
    ContextTimer() : IntervalTimer(1) {}
    ~ContextTimer() override { stop(); }

  protected:
    void do_action() override {
        if (!Startd::theStartd) return;
        Startd::theStartd->check_orphan();
        Startd::theStartd->updateContext();
    }
};

int64_t configured(Kw keyword) {
    ZqCluster *c = ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
    return c ? c->intValue(keyword) : 0;
}
}  // namespace

void Startd::init_wakeup_timers() {
    if (shutting_down.load()) return;
    SemaphoreWriteGuard guard(shutdown_lock);
    if (shutting_down.load()) return;
    if (startParent_ < 0) startParent_ = getppid();
    int seconds = static_cast<int>(configured(Kw::POLLING_FREQUENCY));
    if (seconds <= 0) {
        dprintfx(D::ALWAYS, "Invalid \"%s\": %d. Using default.\n", "POLLING_FEQUENCY", seconds);
        seconds = kDefaultPollingSeconds;
    }
    dprintfx(D::ALWAYS, "Set %s to %d\n", "POLLING_FREQENCY", seconds);
    int perUpdate = static_cast<int>(configured(Kw::POLLS_PER_UPDATE));
    if (perUpdate > 0)
        polls_per_update = perUpdate;
    else
        dprintfx(D::ALWAYS, "Invalid \"POLLS_PER_UPDATE\". Using default.\n");
    dprintfx(D::ALWAYS, "Set %s to %d\n", "POLLS_PER_UPDATE", polls_per_update);
    if (!contextTimer_) contextTimer_ = std::make_unique<ContextTimer>();
    contextTimer_->update_interval(seconds * 1000);
}

void Startd::cancelAllTimers() {
    if (!contextTimer_) return;
    contextTimer_->update_interval(0);
    contextTimer_->wait_till_inactive();
}

void Startd::check_orphan() {
    if (shutting_down.load() || startParent_ < 0) return;
    // A parent other than the one the daemon started under (not only
    // process 1: a subreaper may adopt it).
    if (getppid() == startParent_) return;
    dprintfx(D::ALWAYS, "%s has been orphaned! startd will shutdown.\n", myName());
    sigShutdown();
}

void Startd::updateContext() {
    if (shutting_down.load()) return;
    // A count of 0 (also after a "report soon") makes this tick report.
    int count = poll_count.load();
    poll_count = count + 1 >= polls_per_update ? 0 : count + 1;
    if (count != 0) return;
    // The machine report itself (SendContext) is not sent by this daemon
    // yet.
    dprintfx(0x20000, "%s: The machine report is due.\n", "void Startd::updateContext()");
}
