#include "lib/UiList.h"

#include <pthread.h>

#include <mutex>
#include <new>

namespace ui_list {
namespace {

// A free link. The first link of a batch (a chain of free links moved as
// one) also holds the batch below it on a stack and the batch's size.
struct FreeLink {
    FreeLink *next;
    FreeLink *nextBatch;
    size_t count;
};
static_assert(sizeof(FreeLink) <= kLinkSize);

// Links move between a thread's store and the shared one a batch of this
// many at a time, without a walk along the chain; new links are carved
// from blocks of as many, which are never given back: a block's links
// circulate among the threads' stores.
constexpr size_t kBatchLinks = 64;
// A thread keeps at most this many full batches (24 KB) beside the one it
// takes from and gives to; beyond it a full batch goes to the shared
// store, where other threads take it.
constexpr size_t kMostBatchesKept = 16;

// A stack of batches.
struct Batches {
    FreeLink *top = nullptr;

    void push(FreeLink *first, size_t count) {
        first->nextBatch = top;
        first->count = count;
        top = first;
    }
    // The top batch's first link (count set to its size), or null.
    FreeLink *pop(size_t &count) {
        FreeLink *first = top;
        if (!first) return nullptr;
        top = first->nextBatch;
        count = first->count;
        return first;
    }
};

// The free links no thread keeps: of threads that gave back more than
// they keep, and of threads that ended. Never destroyed, as threads may
// give links back while the program exits.
struct Shared {
    std::mutex lock;
    Batches batches;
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

void giveShared(FreeLink *first, size_t count) {
    Shared &s = shared();
    std::lock_guard<std::mutex> guard(s.lock);
    s.batches.push(first, count);
    s.count += count;
}

// This thread's store: the chain it takes from and gives to, and its full
// batches. Plain values, so that it can be used at any time of the
// thread's life, also after its end handler ran (links then go to the
// shared store at once).
thread_local FreeLink *localFree = nullptr;
thread_local size_t localCount = 0;
thread_local Batches localFull;
thread_local size_t localFullCount = 0;
thread_local bool threadEnded = false;

// Hands the links a thread keeps to the shared store when the thread ends.
struct EndHandler {
    ~EndHandler() {
        threadEnded = true;
        Shared &s = shared();
        std::lock_guard<std::mutex> guard(s.lock);
        if (localFree) {
            s.batches.push(localFree, localCount);
            s.count += localCount;
        }
        size_t count = 0;
        while (FreeLink *first = localFull.pop(count)) {
            s.batches.push(first, count);
            s.count += count;
        }
        localFree = nullptr;
        localCount = 0;
        localFullCount = 0;
    }
};
thread_local EndHandler endHandler;

// Takes the shared store's top batch as this thread's chain; false when
// the store is empty.
bool takeSharedBatch() {
    Shared &s = shared();
    std::lock_guard<std::mutex> guard(s.lock);
    FreeLink *first = s.batches.pop(localCount);
    if (!first) return false;
    s.count -= localCount;
    localFree = first;
    return true;
}

// One link of the shared store for a thread that ended, or null.
FreeLink *takeSharedLink() {
    Shared &s = shared();
    std::lock_guard<std::mutex> guard(s.lock);
    size_t count = 0;
    FreeLink *link = s.batches.pop(count);
    if (!link) return nullptr;
    --s.count;
    if (count > 1) s.batches.push(link->next, count - 1);
    return link;
}

// Refills an empty chain: a full batch of this thread's, one of the shared
// store, else a new block.
void refill() {
    (void)&endHandler;  // registers the end handler of this thread
    if (FreeLink *first = localFull.pop(localCount)) {
        --localFullCount;
        localFree = first;
        return;
    }
    if (takeSharedBatch()) return;
    char *block = static_cast<char *>(::operator new(kBatchLinks * kLinkSize));
    for (size_t i = 0; i < kBatchLinks; ++i) {
        auto *link = reinterpret_cast<FreeLink *>(block + i * kLinkSize);
        link->next = localFree;
        localFree = link;
    }
    localCount = kBatchLinks;
}

}  // namespace

size_t sharedLinks() {
    Shared &s = shared();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.count;
}

void *takeLink() {
    if (!localFree) {
        if (threadEnded) {
            FreeLink *link = takeSharedLink();
            return link ? static_cast<void *>(link) : ::operator new(kLinkSize);
        }
        refill();
    }
    FreeLink *link = localFree;
    localFree = link->next;
    --localCount;
    return link;
}

void giveLink(void *at) {
    auto *link = static_cast<FreeLink *>(at);
    if (threadEnded) {
        link->next = nullptr;
        giveShared(link, 1);
        return;
    }
    // A thread that only gives links back must hand them on at its end too.
    if (!localFree) (void)&endHandler;
    if (localCount == kBatchLinks) {
        // The chain is a full batch: kept, or beyond what a thread keeps
        // handed to the shared store.
        if (localFullCount < kMostBatchesKept) {
            localFull.push(localFree, localCount);
            ++localFullCount;
        } else {
            giveShared(localFree, localCount);
        }
        localFree = nullptr;
        localCount = 0;
    }
    link->next = localFree;
    localFree = link;
    ++localCount;
}

}  // namespace ui_list
