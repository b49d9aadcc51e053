// TimeDelayQueue: entries that are each processed once their time has come
// (get_timestamp, seconds since the epoch), earliest first, on the
// process's timer thread (see Timer.h: process() must not block). The
// queue does not own its entries; process() may delete its own entry, and
// may destroy the queue.
#pragma once

#include <pthread.h>

#include <ctime>
#include <map>
#include <mutex>

#include "runtime/process/Timer.h"

class TimeDelayEntry {
  public:
    virtual ~TimeDelayEntry() = default;
    virtual time_t get_timestamp() const = 0;
    virtual void process() = 0;
};

class TimeDelayQueue {
  public:
    TimeDelayQueue();
    // Entries not processed stay with their owners; an entry being processed
    // on another thread finishes first.
    ~TimeDelayQueue();
    TimeDelayQueue(const TimeDelayQueue &) = delete;
    TimeDelayQueue &operator=(const TimeDelayQueue &) = delete;

    // 1 when queued, 0 for a null entry.
    int enqueue(TimeDelayEntry *entry);
    // Removes an entry not processed yet; 1 when it was queued.
    int dequeue(TimeDelayEntry *entry);
    int size();

  private:
    class Expiry : public SynchronizationEvent {
      public:
        explicit Expiry(TimeDelayQueue &owner) : owner_(owner) {}
        void post_ready() override { owner_.processDue(); }

      private:
        TimeDelayQueue &owner_;
    };
    void processDue();
    // Arms the timer for the earliest entry.
    void armLocked();

    std::mutex lock_;
    std::multimap<time_t, TimeDelayEntry *> entries_;
    bool processing_ = false;
    pthread_t processingThread_{};
    bool *destroyed_ = nullptr;  // the running expiry's flag, set by the destructor
    Expiry expiry_{*this};
    Timer timer_;  // last: it goes first, waiting for an expiry still running
};
