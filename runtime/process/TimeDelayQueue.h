// TimeDelayQueue: entries that are each processed once their time has come
// (get_timestamp, seconds since the epoch), earliest first, on the queue's
// own thread. The queue does not own its entries; process() may delete its
// own entry.
#pragma once

#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>

class TimeDelayEntry {
  public:
    virtual ~TimeDelayEntry() = default;
    virtual time_t get_timestamp() const = 0;
    virtual void process() = 0;
};

class TimeDelayQueue {
  public:
    TimeDelayQueue();
    ~TimeDelayQueue();  // stops the thread; entries not processed stay with their owners
    TimeDelayQueue(const TimeDelayQueue &) = delete;
    TimeDelayQueue &operator=(const TimeDelayQueue &) = delete;

    // 1 when queued (the thread runs), 0 when the thread cannot start.
    int enqueue(TimeDelayEntry *entry);
    // Removes an entry not processed yet; 1 when it was queued.
    int dequeue(TimeDelayEntry *entry);
    int size();

  private:
    static void threadBody(void *self);
    void run();

    std::mutex lock_;
    std::condition_variable changed_;
    std::multimap<time_t, TimeDelayEntry *> entries_;
    bool running_ = false;
    bool stopping_ = false;
    TimeDelayEntry *processing_ = nullptr;
};
