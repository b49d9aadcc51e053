// RmEventSender: the events for one registered scheduler, sent as RmApiEvent
// (203: the type code, then the event) on a stream queue of its own to the
// registration's host and port, so that a slow or silent scheduler never
// holds up another's events. Each event is tried up to the limit's attempts
// with a doubling delay; when one is given up, or more events wait than the
// limit allows, the scheduler is dropped: what waits goes and nothing more
// is sent to it until it registers again.
#pragma once

#include <atomic>
#include <memory>

#include "runtime/base/String.h"

class MachineQueue;
class RmEvent;

class RmEventSender {
  public:
    struct Limits {
        int attempts = 3;
        int firstRetryMs = 1000;
        int maxRetryMs = 4000;
        int maxWaiting = 65536;
    };
    // What the queued transactions share with their sender, which may go
    // first.
    struct State {
        std::atomic<bool> dropped{false};
        std::atomic<int> waiting{0};
        int attempts = 3;
        string who;  // for the trace lines
        void drop(const char *why);
    };

    RmEventSender(const string &host, int port, int targetKind, const Limits &limits);
    ~RmEventSender();
    RmEventSender(const RmEventSender &) = delete;
    RmEventSender &operator=(const RmEventSender &) = delete;

    // Queues the event (a reference of the transaction's own); false when
    // the scheduler is dropped.
    bool send(RmEvent *event);
    bool dropped() const { return state_->dropped.load(); }
    int waiting() const { return state_->waiting.load(); }
    // Waits until nothing is left to send (true), at most timeoutMs.
    bool waitIdle(long timeoutMs);

  private:
    void purgeOnce();

    std::shared_ptr<State> state_;
    MachineQueue *queue_;
    int maxWaiting_;
    bool purged_ = false;
};
