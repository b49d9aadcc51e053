// Noticing a silent manager. The queues that reach a manager share one
// ManagerSilence: a connection that cannot be made starts (or continues) a
// silence, one that is made ends it, and every failed connection reports
// how long the silence has lasted, so that the process can act once it
// exceeds its time-out (ZqNetProcess::cmRecovery for the central manager).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "runtime/net/MachineQueue.h"

class ManagerSilence {
  public:
    // Given the seconds since the first failed connection of the silence.
    using Report = std::function<void(int seconds)>;
    explicit ManagerSilence(Report report) : report_(std::move(report)) {}

    void connected();
    // Reports the silence (after the lock is released).
    void connectionFailed();

  private:
    using Clock = std::chrono::steady_clock;
    std::mutex lock_;
    bool silent_ = false;
    Clock::time_point since_;
    Report report_;
};

// A stream queue to a manager that tells its ManagerSilence of every
// connection it tries.
class SilenceWatchQueue : public MachineStreamQueue {
  public:
    SilenceWatchQueue(const char *service, int port, std::shared_ptr<ManagerSilence> silence)
        : MachineStreamQueue(service, port, ZQ_SOCKET_STREAM), silence_(std::move(silence)) {}

  protected:
    std::unique_ptr<ConnectionStream> connect(int *error) override;

  private:
    std::shared_ptr<ManagerSilence> silence_;
};

// The seconds after which a manager whose heartbeat has that interval
// counts as gone: retries times the interval; six intervals when retries
// is below 1, and an interval below 1 counts as 300 seconds.
int heartbeatTimeout(int64_t intervalSeconds, int64_t retries);
