// Waits on and wakes a 32-bit word that the threads of this process share
// (a private futex): the sleep under the runtime's own locks and queues.
#pragma once

#include <atomic>
#include <cstdint>

namespace Futex {

// Sleeps while *word holds seen. A change, a wake or a signal returns, and
// so may nothing at all: the caller looks at the word again.
void wait(uint32_t *word, uint32_t seen);
// Wakes up to n threads sleeping on word. It reads no memory at word, so a
// woken thread may already have freed it.
void wake(uint32_t *word, int n);

inline uint32_t *wordOf(std::atomic<uint32_t> &a) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free);
    return reinterpret_cast<uint32_t *>(&a);
}
inline void wait(std::atomic<uint32_t> &word, uint32_t seen) {
    wait(wordOf(word), seen);
}
inline void wake(std::atomic<uint32_t> &word, int n) {
    wake(wordOf(word), n);
}

}  // namespace Futex
