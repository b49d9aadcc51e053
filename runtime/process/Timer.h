// Timers.
//
// Timer: one-shot. enable(ms, event) arms it; when it expires the event's
// post_ready runs, on the timer manager's thread in a daemon or on the
// dispatcher in a single-threaded process. A timer can be cancelled,
// suspended (keeping the time left) and resumed.
//
// IntervalTimer: periodic. update_interval(ms) sets the period (0 stops);
// the action runs on the timer's own thread, under the global thread
// control when the timer was made so.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

class SynchronizationEvent;

class Timer {
  public:
    static constexpr int kUnused = -1;
    static constexpr int kArmed = 1;
    static constexpr int kFired = 2;
    static constexpr int kSuspended = 3;

    Timer();
    virtual ~Timer();  // cancels
    Timer(const Timer &) = delete;
    Timer &operator=(const Timer &) = delete;

    // Arms the timer for ms milliseconds (re-arms an armed one); 1.
    int enable(long ms, SynchronizationEvent *event);
    // Disarms; the event will not fire. The state becomes unused.
    void cancel();
    // An armed timer stops with its time left kept; answers the state
    // (kSuspended when it was armed).
    int suspend();
    // A suspended timer is armed again for the time it had left; answers
    // the state.
    int resume();
    // Milliseconds left before the timer fires (kept while suspended); 0
    // when it is neither armed nor suspended.
    long get_remaining_time();
    // Moves an armed timer's expiry by ms (negative: earlier).
    void adjust(long ms);
    int status();

  private:
    friend class TimerMgr;
    using Clock = std::chrono::steady_clock;
    int state_ = kUnused;
    Clock::time_point deadline_{};
    long remainingMs_ = 0;
    SynchronizationEvent *event_ = nullptr;
    uint64_t sequence_ = 0;
};

// The one-shot timers of the process, by deadline.
class TimerMgr {
  public:
    static TimerMgr &instance();

    // In a daemon the manager's thread fires the timers (started on the
    // first enable); a single-threaded process calls fireDue itself.
    void setThreaded(bool threaded);

    // Milliseconds to the next deadline, -1 when no timer is armed.
    long msUntilNext();
    // Fires every timer whose deadline has passed; the number fired.
    int fireDue();

  private:
    friend class Timer;
    using Clock = Timer::Clock;
    void arm(Timer *t, Clock::time_point deadline);
    void disarm(Timer *t);
    void startThreadLocked();
    static void threadBody(void *);

    std::mutex lock_;
    std::condition_variable changed_;
    std::multimap<Clock::time_point, Timer *> byDeadline_;
    uint64_t nextSequence_ = 1;
    bool threaded_ = true;
    bool threadRunning_ = false;
    Timer *firing_ = nullptr;
    pthread_t firingThread_{};
    std::condition_variable fired_;
};

class IntervalTimer {
  public:
    // lockNeeded 1: the action runs holding the global thread control.
    explicit IntervalTimer(int lockNeeded = 0);
    // Subclasses stop the timer in their own destructor (the action must not
    // run on a half-destroyed object), and never from the action itself.
    virtual ~IntervalTimer();
    IntervalTimer(const IntervalTimer &) = delete;
    IntervalTimer &operator=(const IntervalTimer &) = delete;

    // Sets the period in milliseconds; 0 stops the timer. Answers the
    // previous period. The first action runs one period after the start.
    int update_interval(int ms);
    int interval();
    // Runs the action now, and the period starts again.
    void wakeup();
    // Waits until the timer is stopped and its action is no longer running.
    void wait_till_inactive();
    // Stops the timer and waits for it.
    void stop();

  protected:
    virtual void do_action() = 0;

  private:
    static void threadBody(void *self);
    void run();

    int lockNeeded_;
    std::mutex lock_;
    std::condition_variable changed_;
    int interval_ = 0;
    bool woken_ = false;
    bool active_ = false;  // the thread runs
    uint64_t generation_ = 0;
    int ownThread_ = 0;
};
