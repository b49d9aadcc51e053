// Timers. Every expiry of the process runs on one thread: the timer
// manager's thread in a daemon, the dispatcher in a single-threaded process.
// However many timers there are, they cost no thread of their own.
//
// Timer: one-shot. enable(ms, event) arms it; when it expires the event's
// post_ready runs. A timer can be cancelled, suspended (keeping the time
// left) and resumed.
//
// IntervalTimer: periodic. update_interval(ms) sets the period (0 stops);
// the action runs like a timer's event, under the global thread control
// when the timer was made so.
//
// An action holds up every other timer of the process while it runs: it
// must not wait for a peer, a disk sync, a child or mail (it hands such
// work to a thread of its own). Destroying a timer waits for its running
// action, except on the thread that runs it: a timer may be destroyed from
// its own action or from another timer's. A thread must not destroy or
// stop a timer while it holds something that timer's action waits for (a
// lock, or the global thread control for a timer that needs it).
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "runtime/sync/Semaphore.h"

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
    // Disarms; the event will not fire. The state becomes unused. An expiry
    // running on another thread finishes first.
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
    friend class IntervalTimer;
    friend class TimeDelayQueue;
    using Clock = std::chrono::steady_clock;
    using Queue = std::multimap<Clock::time_point, Timer *>;
    // Disarms without waiting for a running expiry.
    void disarm();

    int state_ = kUnused;
    Clock::time_point deadline_{};
    long remainingMs_ = 0;
    SynchronizationEvent *event_ = nullptr;
    bool queued_ = false;
    Queue::iterator where_{};
};

// The one-shot timers of the process, by deadline (equal deadlines in the
// order they were armed).
class TimerMgr {
  public:
    static TimerMgr &instance();

    // In a daemon the manager's thread fires the timers (started on the
    // first enable); a single-threaded process calls fireDue itself.
    void setThreaded(bool threaded);

    // Milliseconds to the next deadline, -1 when no timer is armed.
    long msUntilNext();
    // Fires every timer whose deadline has passed; the number fired. One
    // thread fires at a time: a call made while another thread fires, or
    // from inside an expiry, fires nothing.
    int fireDue();

  private:
    friend class Timer;
    using Clock = Timer::Clock;
    void arm(Timer *t, Clock::time_point deadline);
    void disarm(Timer *t);
    // True while t's expiry runs on a thread other than the caller's.
    bool firingElsewhere(const Timer *t) const;
    void startThreadLocked();
    static void threadBody(void *);

    std::mutex lock_;
    std::condition_variable changed_;
    Timer::Queue byDeadline_;
    bool threaded_ = true;
    bool threadRunning_ = false;
    bool firingNow_ = false;  // a thread is inside fireDue
    Timer *firing_ = nullptr;
    pthread_t firingThread_{};
    std::condition_variable fired_;
};

class IntervalTimer {
  public:
    // lockNeeded 1: the action runs holding the global thread control.
    explicit IntervalTimer(int lockNeeded = 0);
    // Subclasses stop the timer in their own destructor (the action must not
    // run on a half-destroyed object). Called from the timer's own action,
    // the action's remaining code must not touch the object.
    virtual ~IntervalTimer();
    IntervalTimer(const IntervalTimer &) = delete;
    IntervalTimer &operator=(const IntervalTimer &) = delete;

    // Sets the period in milliseconds; 0 stops the timer. Answers the
    // previous period. A new period starts now: the next action runs one
    // period later (called from the action: one period after it ends).
    int update_interval(int ms);
    int interval();
    // Runs the action now (right after it ends, when it is running), and
    // the period starts again. A stopped timer stays stopped.
    void wakeup();
    // Waits until the timer is stopped and its action is no longer running;
    // from the action itself it returns at once.
    void wait_till_inactive();
    // Stops the timer and waits for it.
    void stop();

  protected:
    virtual void do_action() = 0;

  private:
    class Expiry : public SynchronizationEvent {
      public:
        explicit Expiry(IntervalTimer &owner) : owner_(owner) {}
        void post_ready() override { owner_.fire(); }

      private:
        IntervalTimer &owner_;
    };
    void fire();
    bool runningHereLocked() const;

    int lockNeeded_;
    std::mutex lock_;
    std::condition_variable idle_;
    int interval_ = 0;
    bool running_ = false;
    bool wokenWhileRunning_ = false;
    pthread_t actionThread_{};
    bool *destroyed_ = nullptr;  // the running action's flag, set by the destructor
    Expiry expiry_{*this};
    Timer timer_;  // last: it goes first, waiting for an expiry still running
};
