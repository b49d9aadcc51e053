// GroupCommit: makes writes durable with as few syncs as concurrency
// allows. Writers note each completed write (under the owner's lock) and
// then wait until a sync that began after their write has finished; one
// writer runs the sync, outside the lock, for everyone waiting, and those
// that arrive meanwhile are covered by the next one. A writer's answer is
// the result of the first sync that covered its write; a failed sync also
// fails every write noted while it ran. Where syncs overlap (syncs of a
// whole file system do in part: the kernel does their write-back passes
// one after the other, but not their flushes of the disk's cache), a
// group may run more than one at once: a writer whose write no running
// sync covers then starts the next one
// right away instead of waiting for the running one to end, as long as the
// latest sync started answers for few writes: while writers come slowly
// that saves each of them the wait for the running sync, and while they
// come fast the next sync waits and then answers for all of them, which
// costs less than syncs that overlap. Each sync run
// at once must see the errors of every write before it (its own
// descriptor for a sync of a file system), so that one sync's success
// never hides a failure another one took. Each waiting writer has a
// word of its own: an ended sync wakes the writers it answered for
// and, when another may start, the one writer that will start it, rather
// than every writer waiting. The writers a sync answers for are given
// their answer by the thread that ran it, through a word of their own:
// they need not take the owner's lock again to learn it, so one ended sync
// does not pass the lock from each of them to the next.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>

class GroupCommit {
  public:
    // Makes everything written so far durable; 0 or -1 with errno.
    using SyncFn = std::function<int()>;

    // syncsAtOnce: how many syncs may run at the same time (1 or more);
    // another starts beside a running one only while the latest started
    // answers for no more than fewWrites writes.
    explicit GroupCommit(size_t syncsAtOnce = 1, uint64_t fewWrites = UINT64_MAX)
        : syncsAtOnce_(syncsAtOnce ? syncsAtOnce : 1), fewWrites_(fewWrites) {}

    // Called under the owner's lock after a write: the write's number.
    uint64_t noteWrite() { return ++written_; }
    // The number of the last write noted (0: none yet).
    uint64_t lastWrite() const { return written_; }
    // Waits (releasing the owner's lock while it syncs or waits) until the
    // write numbered seq is durable: true, or false when its sync failed
    // (errno set). While coming answers true (asked under the owner's
    // lock), a sync run elsewhere will answer for seq: the writer waits for
    // it (markDurableUpTo, or wake when it failed) instead of syncing.
    bool waitDurable(std::unique_lock<std::mutex> &hold, uint64_t seq, const SyncFn &sync,
                     const std::function<bool()> &coming = nullptr) {
        return wait(hold, seq, sync, coming, true);
    }
    // As waitDurable, but returns with the owner's lock released: a writer
    // answered by a sync that another writer ran then does not take the
    // lock again.
    bool waitDurableThenUnlock(std::unique_lock<std::mutex> &hold, uint64_t seq, const SyncFn &sync,
                               const std::function<bool()> &coming = nullptr) {
        return wait(hold, seq, sync, coming, false);
    }
    // Waits until no sync runs, so that the owner may replace what a sync
    // works on. The lock stays held afterwards, so none can start.
    void quiesce(std::unique_lock<std::mutex> &hold);
    // No sync runs (under the owner's lock).
    bool idle() const { return running_.empty(); }
    // A writer waits for a sync that has not begun yet, so one will begin
    // (under the owner's lock).
    bool syncDue() const;
    // Everything written so far became durable another way (the owner
    // synced or replaced its files under its lock).
    void markDurable();
    // The writes numbered up to seq became durable another way (a sync
    // that covers the owner's files and began after write seq was noted).
    void markDurableUpTo(uint64_t seq);
    // A sync run elsewhere that waiters may have waited for has ended
    // without answering for them (under the owner's lock).
    void wake() { wakeLocked(); }
    // Number of syncs run so far.
    uint64_t syncCount() const { return rounds_; }

  private:
    struct Round {
        uint64_t target;  // the last write number this sync answers for
        bool ok;
        int error;
    };
    // A waiting writer: its word (a futex word) tells it to look again
    // (kLook), or that its answer is in ok and error and it has left the
    // waiters (kAnswered).
    struct Waiter {
        enum : uint32_t { kAsleep, kLook, kAnswered };
        // Awake until the writer, under the owner's lock, goes to sleep.
        std::atomic<uint32_t> word{kLook};
        bool ok = false;
        int error = 0;
    };

    bool wait(std::unique_lock<std::mutex> &hold, uint64_t seq, const SyncFn &sync,
              const std::function<bool()> &coming, bool relock);
    void prune();
    // Answers the writers the finished syncs answer for and, while another
    // sync may start, wakes the writer with the latest write that none
    // running covers: a sync started for it covers every other one waiting.
    void wakeLocked();
    // Sets the waiter's word and wakes it. The wake reaches the word by
    // its address only: an answered writer may have gone already.
    static void tell(Waiter &waiter, uint32_t word);
    // Sleeps (the owner's lock released) until the waiter's word is set.
    static uint32_t sleep(Waiter &waiter);

    // The last write number the running syncs answer for, highest last.
    uint64_t runningTarget() const { return running_.empty() ? 0 : *running_.rbegin(); }
    // The last write number answered for, by a running or a finished sync.
    uint64_t answeredTarget() const;
    // A sync may start now: none runs, or fewer than syncsAtOnce_ run and
    // the latest started answers for few writes.
    bool mayStart() const {
        return running_.empty() || (running_.size() < syncsAtOnce_ && latestSpan_ <= fewWrites_);
    }

    const size_t syncsAtOnce_;
    const uint64_t fewWrites_;
    uint64_t written_ = 0;
    // How many writes the latest sync started answers for beyond what was
    // answered for when it started.
    uint64_t latestSpan_ = 0;
    uint64_t rounds_ = 0;
    std::multiset<uint64_t> running_;  // what each running sync answers for
    std::deque<Round> done_;           // finished syncs that waiting writers may need
    // Each waiting writer's write number and its word.
    std::multimap<uint64_t, Waiter *> waiting_;
    // Told when the last running sync ends (quiesce).
    std::condition_variable idle_;
};
