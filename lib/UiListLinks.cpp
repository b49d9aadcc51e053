#include "lib/UiList.h"

#include <pthread.h>

#include <mutex>
#include <new>

namespace ui_list {
namespace {

struct FreeLink {
    FreeLink *next;
};

// Links are carved from blocks of this many, which are never given back:
// a block's links circulate among the threads' stores.
constexpr size_t kBlockLinks = 64;
// A thread keeps at most this many free links (24 KB); beyond it half of
// them go to the shared store, where other threads take them.
constexpr size_t kMostKept = 1024;

// The free links no thread keeps: of threads that gave back more than
// they keep, and of threads that ended. Never destroyed, as threads may
// give links back while the program exits.
struct Shared {
    std::mutex lock;
    FreeLink *free = nullptr;
    size_t count = 0;
};
Shared &shared() {
    static Shared *s = [] {
        auto *made = new Shared;
        // A child forked while another thread holds the lock gets it free.
        pthread_atfork([] { shared().lock.lock(); }, [] { shared().lock.unlock(); },
                       [] { shared().lock.unlock(); });
        return made;
    }();
    return *s;
}

// This thread's store: plain values, so that it can be used at any time of
// the thread's life, also after its end handler ran (links then go to the
// shared store at once).
thread_local FreeLink *localFree = nullptr;
thread_local size_t localCount = 0;
thread_local bool threadEnded = false;

// Hands the links a thread keeps to the shared store when the thread ends.
struct EndHandler {
    ~EndHandler() {
        threadEnded = true;
        if (!localFree) return;
        FreeLink *last = localFree;
        while (last->next) last = last->next;
        Shared &s = shared();
        std::lock_guard<std::mutex> guard(s.lock);
        last->next = s.free;
        s.free = localFree;
        s.count += localCount;
        localFree = nullptr;
        localCount = 0;
    }
};
thread_local EndHandler endHandler;

// Moves up to n links of the shared store to this thread's.
void takeShared(size_t n) {
    Shared &s = shared();
    std::lock_guard<std::mutex> guard(s.lock);
    for (; s.free && n; --n) {
        FreeLink *link = s.free;
        s.free = link->next;
        --s.count;
        link->next = localFree;
        localFree = link;
        ++localCount;
    }
}

// Refills an empty store: links from the shared store, else a new block.
void refill() {
    (void)&endHandler;  // registers the end handler of this thread
    takeShared(kBlockLinks);
    if (localFree) return;
    char *block = static_cast<char *>(::operator new(kBlockLinks * kLinkSize));
    for (size_t i = 0; i < kBlockLinks; ++i) {
        auto *link = reinterpret_cast<FreeLink *>(block + i * kLinkSize);
        link->next = localFree;
        localFree = link;
    }
    localCount += kBlockLinks;
}

void giveShared(FreeLink *first, FreeLink *last, size_t n) {
    Shared &s = shared();
    std::lock_guard<std::mutex> guard(s.lock);
    last->next = s.free;
    s.free = first;
    s.count += n;
}

}  // namespace

size_t sharedLinks() {
    Shared &s = shared();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.count;
}

void *takeLink() {
    if (!localFree) {
        if (!threadEnded)
            refill();
        else if (takeShared(1); !localFree)
            return ::operator new(kLinkSize);
    }
    FreeLink *link = localFree;
    localFree = link->next;
    --localCount;
    return link;
}

void giveLink(void *at) {
    auto *link = static_cast<FreeLink *>(at);
    if (threadEnded) {
        giveShared(link, link, 1);
        return;
    }
    // A thread that only gives links back must hand them on at its end too.
    if (!localFree) (void)&endHandler;
    link->next = localFree;
    localFree = link;
    if (++localCount <= kMostKept) return;
    // Keep half: the other half goes where other threads find it.
    FreeLink *first = localFree;
    FreeLink *last = first;
    for (size_t n = 1; n < kMostKept / 2; ++n) last = last->next;
    localFree = last->next;
    giveShared(first, last, kMostKept / 2);
    localCount -= kMostKept / 2;
}

}  // namespace ui_list
