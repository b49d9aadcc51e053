#include "runtime/store/SerialCalls.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
              "a caller's state is a futex word");

int SerialCalls::run(const std::function<int()> &call) {
    Caller self;
    self.call = &call;
    bool wait;
    {
        std::lock_guard<std::mutex> hold(lock_);
        wait = turnTaken_;
        if (wait)
            waiting_.push_back(&self);
        else
            turnTaken_ = true;
    }
    if (wait && waitFor(self) == kDone) {
        errno = self.error;
        return self.result;
    }
    // This thread's turn: its own call first, then those that waited for
    // the turn (when handed on, the caller was among them: it ran none).
    std::vector<Caller *> batch{&self};
    {
        std::lock_guard<std::mutex> hold(lock_);
        batch.insert(batch.end(), waiting_.begin(), waiting_.end());
        waiting_.clear();
    }
    runEach(batch);
    Caller *next = nullptr;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (waiting_.empty()) {
            turnTaken_ = false;
        } else {
            next = waiting_.front();
            waiting_.erase(waiting_.begin());
        }
    }
    for (size_t i = 1; i < batch.size(); ++i) tell(*batch[i], kDone);
    if (next) tell(*next, kTurn);
    errno = self.error;
    return self.result;
}

void SerialCalls::runEach(const std::vector<Caller *> &batch) {
    for (Caller *c : batch) {
        errno = 0;
        c->result = (*c->call)();
        c->error = errno;
    }
}

void SerialCalls::tell(Caller &caller, State state) {
    int *word = reinterpret_cast<int *>(&caller.state);
    caller.state.store(state, std::memory_order_release);
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

int SerialCalls::waitFor(Caller &caller) {
    int *word = reinterpret_cast<int *>(&caller.state);
    for (;;) {
        int state = caller.state.load(std::memory_order_acquire);
        if (state != kWaiting) return state;
        // EAGAIN: the state changed before the wait began; EINTR: a
        // signal. Either way the state is read again.
        syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, kWaiting, nullptr, nullptr, 0);
    }
}
