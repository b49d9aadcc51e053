/*
 * Moves slow closes off the calling thread through a bounded first-in, first-out queue. close()
 * adds a descriptor under the lock and signals; the loop in closeQueued() takes it out and closes
 * it. Queueing needs an earlier successful start() in the same process, which the stored process
 * id shows.
 */
#include "runtime/store/BackgroundClose.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "runtime/base/Log.h"
#include "runtime/sync/Thread.h"

namespace BackgroundClose {
namespace {

// Bounds the descriptors (and freed files' blocks) held back.
constexpr size_t kMaxWaiting = 64;

struct Closer {
    std::mutex lock;
    std::condition_variable queued;
    std::deque<int> waiting;
    // The process whose closing thread runs; 0 until one is started.
    std::atomic<pid_t> owner{0};
};

// Never destroyed: the closing thread runs until the process ends.
Closer &closer() {
    static Closer *c = new Closer;
    return *c;
}

void closeQueued(void *) {
    Closer &c = closer();
    std::unique_lock<std::mutex> guard(c.lock);
    for (;;) {
        c.queued.wait(guard, [&c] { return !c.waiting.empty(); });
        int fd = c.waiting.front();
        c.waiting.pop_front();
        // Unlocked during the close, so that a slow one does not hold up callers that want to
        // queue.
        guard.unlock();
        ::close(fd);
        guard.lock();
    }
}

}  // namespace

int start() {
    Closer &c = closer();
    std::lock_guard<std::mutex> guard(c.lock);
    if (c.owner.load() == ::getpid()) return 0;
    int rc = Thread::start(&closeQueued, nullptr, "BackgroundClose");
    if (rc < 0) {
        dprintfx(D::ALWAYS, "BackgroundClose: cannot start the closing thread, rc = %d\n", rc);
        return rc;
    }
    // Set only after a successful start, so a failed start() can be tried again.
    c.owner.store(::getpid());
    return 0;
}

void close(int fd) {
    if (fd < 0) return;
    Closer &c = closer();
    const pid_t self = ::getpid();
    // Tested before locking: a child of fork may have inherited the mutex locked by a thread it
    // does not have.
    if (c.owner.load() == self) {
        std::lock_guard<std::mutex> guard(c.lock);
        if (c.waiting.size() < kMaxWaiting) {
            c.waiting.push_back(fd);
            c.queued.notify_one();
            return;
        }
    }
    ::close(fd);
}

}  // namespace BackgroundClose
