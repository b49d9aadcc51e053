#include "runtime/store/GroupCommit.h"

#include <algorithm>
#include <cerrno>

#include "runtime/sync/Futex.h"
#include "runtime/sync/Thread.h"

bool GroupCommit::wait(std::unique_lock<std::mutex> &hold, uint64_t seq, const SyncFn &sync,
                       const std::function<bool()> &coming, bool relock) {
    Waiter self;
    auto waiter = waiting_.emplace(seq, &self);
    for (;;) {
        if (self.word.load(std::memory_order_relaxed) == Waiter::kAnswered) break;
        auto covering = std::find_if(done_.begin(), done_.end(),
                                     [seq](const Round &r) { return r.target >= seq; });
        if (covering != done_.end()) {
            self.ok = covering->ok;
            self.error = covering->error;
            waiting_.erase(waiter);
            prune();
            break;
        }
        // Waiting for a sync, or running one, gives the global thread
        // control up for the rest of the transaction (see Thread.h).
        Thread::loseControl();
        if (runningTarget() >= seq || !mayStart() || (coming && coming())) {
            self.word.store(Waiter::kAsleep, std::memory_order_relaxed);
            hold.unlock();
            if (sleep(self) == Waiter::kAnswered) {
                if (relock) hold.lock();
                if (!self.ok) errno = self.error;
                return self.ok;
            }
            hold.lock();
            continue;
        }
        const uint64_t target = written_;
        latestSpan_ = target - answeredTarget();
        auto mine = running_.insert(target);
        hold.unlock();
        int rc = sync();
        int syncError = rc == 0 ? 0 : errno;
        hold.lock();
        running_.erase(mine);
        ++rounds_;
        // Writes noted while a sync failed lie behind the bytes it could
        // not write (which the system may have dropped): no later sync
        // makes them durable, so they fail with it. A success that answers
        // for no more than a sync finished before adds nothing: the rounds
        // stay in the order of their targets, and a failure before it
        // still answers for what both covered.
        if (rc != 0)
            done_.push_back({written_, false, syncError});
        else if (done_.empty() || done_.back().target < target)
            done_.push_back({target, true, 0});
        if (running_.empty()) idle_.notify_all();
        wakeLocked();
    }
    if (!relock) hold.unlock();
    if (!self.ok) errno = self.error;
    return self.ok;
}

void GroupCommit::tell(Waiter &waiter, uint32_t word) {
    // Only a writer that went to sleep needs the wake.
    if (waiter.word.exchange(word, std::memory_order_acq_rel) == Waiter::kAsleep)
        Futex::wake(waiter.word, 1);
}

uint32_t GroupCommit::sleep(Waiter &waiter) {
    for (;;) {
        const uint32_t word = waiter.word.load(std::memory_order_acquire);
        if (word != Waiter::kAsleep) return word;
        Futex::wait(waiter.word, Waiter::kAsleep);
    }
}

uint64_t GroupCommit::answeredTarget() const {
    const uint64_t running = runningTarget();
    return !done_.empty() && done_.back().target > running ? done_.back().target : running;
}

bool GroupCommit::syncDue() const {
    return !waiting_.empty() && waiting_.rbegin()->first > answeredTarget();
}

void GroupCommit::quiesce(std::unique_lock<std::mutex> &hold) {
    idle_.wait(hold, [this] { return running_.empty(); });
}

void GroupCommit::markDurable() {
    done_.push_back({written_, true, 0});
    wakeLocked();
}

void GroupCommit::markDurableUpTo(uint64_t seq) {
    if (!done_.empty() && done_.back().target >= seq) return;
    done_.push_back({seq, true, 0});
    wakeLocked();
}

void GroupCommit::prune() {
    // A sync is kept while a waiting writer may still look it up; writers
    // that come later have numbers beyond every finished sync's target.
    // The newest finished sync stays, so a waiter always finds its result.
    while (done_.size() > 1 && (waiting_.empty() || done_[1].target < waiting_.begin()->first))
        done_.pop_front();
}

void GroupCommit::wakeLocked() {
    const uint64_t answered = done_.empty() ? 0 : done_.back().target;
    // The finished syncs are in the order of their targets: each writer
    // they cover is answered by the first that covers it.
    auto round = done_.begin();
    for (auto w = waiting_.begin(); w != waiting_.end() && w->first <= answered;) {
        while (round->target < w->first) ++round;
        Waiter &waiter = *w->second;
        waiter.ok = round->ok;
        waiter.error = round->error;
        w = waiting_.erase(w);
        tell(waiter, Waiter::kAnswered);
    }
    prune();
    // A writer running a sync is among the waiters, but never beyond what
    // the running syncs answer for, so it is never the one picked here.
    if (!mayStart() || waiting_.empty()) return;
    auto latest = std::prev(waiting_.end());
    if (latest->first > runningTarget()) tell(*latest->second, Waiter::kLook);
}
