// SerialCalls: calls that the kernel runs one at a time anyway (changes to
// one directory's entries, new inodes made in one place) made by one
// thread at a time, in batches. A caller that finds no turn running takes
// it: it runs its own call, then those of every caller that came
// meanwhile, one after the other, and hands the turn on to the first
// caller still waiting after that. The others sleep, each on a word of its
// own, until their call has run. Many threads at once then neither spin
// together on the kernel's lock for the same object nor pass a mutex from
// thread to thread: each waiter is woken once, when its call is done (or
// its turn has come).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

class SerialCalls {
  public:
    // Runs call, on this thread or on the one whose turn it is: call's
    // result, with errno as call left it (what it threw is thrown here).
    // call runs while this thread waits, so it may use what lies on this
    // thread's stack.
    int run(const std::function<int()> &call);

  private:
    enum State : uint32_t { kWaiting, kDone, kTurn };
    struct Caller {
        const std::function<int()> *call;
        int result = 0;
        int error = 0;
        std::exception_ptr thrown;
        std::atomic<uint32_t> state{kWaiting};
    };

    // Runs the calls of batch, each with its errno kept (or what it threw).
    static void runEach(const std::vector<Caller *> &batch);
    // The caller's answer: its result, errno set, or what its call threw.
    static int answer(Caller &caller);
    // Sets the caller's state and wakes it. The wake reaches the word by
    // its address only, so a caller that has already seen the state and
    // gone is not harmed.
    static void tell(Caller &caller, State state);
    // Sleeps until the caller's state is no longer kWaiting: that state.
    static uint32_t waitFor(Caller &caller);

    std::mutex lock_;
    bool turnTaken_ = false;
    std::vector<Caller *> waiting_;
};
