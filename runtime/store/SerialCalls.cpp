#include "runtime/store/SerialCalls.h"

#include <cerrno>

#include "runtime/sync/Futex.h"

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
    if (wait && waitFor(self) == kDone) return answer(self);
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
    // The callers are told together: arrivals whose files were made in one
    // batch go on to their shared sync together too.
    for (size_t i = 1; i < batch.size(); ++i) tell(*batch[i], kDone);
    if (next) tell(*next, kTurn);
    return answer(self);
}

void SerialCalls::runEach(const std::vector<Caller *> &batch) {
    for (size_t i = 0; i < batch.size(); ++i) {
        Caller &c = *batch[i];
        errno = 0;
        try {
            c.result = (*c.call)();
        } catch (...) {
            c.thrown = std::current_exception();
        }
        c.error = errno;
    }
}

int SerialCalls::answer(Caller &caller) {
    if (caller.thrown) std::rethrow_exception(caller.thrown);
    errno = caller.error;
    return caller.result;
}

void SerialCalls::tell(Caller &caller, State state) {
    caller.state.store(state, std::memory_order_release);
    Futex::wake(caller.state, 1);
}

uint32_t SerialCalls::waitFor(Caller &caller) {
    for (;;) {
        const uint32_t state = caller.state.load(std::memory_order_acquire);
        if (state != kWaiting) return state;
        Futex::wait(caller.state, kWaiting);
    }
}
