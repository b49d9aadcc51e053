/*
 * Tracks how long a manager has been unreachable, fed by the result of each connection attempt its
 * queues make.
 */
#include "runtime/process/ManagerSilence.h"

#include <climits>

void ManagerSilence::connected() {
    std::lock_guard<std::mutex> guard(lock_);
    silent_ = false;
}

void ManagerSilence::connectionFailed() {
    int seconds;
    {
        std::lock_guard<std::mutex> guard(lock_);
        Clock::time_point now = Clock::now();
        // Only the first failure sets the start: failures at 0, 10 and 25 seconds report 0, 10 and
        // 25.
        if (!silent_) {
            silent_ = true;
            since_ = now;
        }
        seconds = static_cast<int>(
            std::chrono::duration_cast<std::chrono::seconds>(now - since_).count());
    }
    // Called unlocked, so the report may use this object again without deadlock.
    if (report_) report_(seconds);
}

std::unique_ptr<ConnectionStream> SilenceWatchQueue::connect(int *error) {
    std::unique_ptr<ConnectionStream> c = MachineStreamQueue::connect(error);
    if (c)
        silence_->connected();
    else
        silence_->connectionFailed();
    return c;
}

int heartbeatTimeout(int64_t intervalSeconds, int64_t retries) {
    const int64_t interval = intervalSeconds < 1 ? 300 : intervalSeconds;
    // Interval 60 with retries 0 gives 360.
    const int64_t timeout = retries < 1 ? 6 * interval : retries * interval;
    return timeout > INT_MAX ? INT_MAX : static_cast<int>(timeout);
}
