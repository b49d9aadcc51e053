// The process's "Configuration" read/write lock. Every transaction holds it
// shared while it runs; reconfiguration and the few transactions that change
// daemon-wide state take it for write. Each operation writes the "LOCK:"
// trace lines with the caller's label.
//
// The lock keeps count of the holds each thread has, so that a thread can
// give up its own hold and only its own: releasing without a hold does
// nothing, and a thread that already holds the lock shared does not queue
// for a second shared hold behind a waiting writer.
#pragma once

#include "runtime/sync/Semaphore.h"

class SemaphoreConfig {
  public:
    static void p(const char *label);   // for write
    static void pr(const char *label);  // shared
    // Releases one hold of the calling thread (the write hold first); 1
    // when it released one, 0 when the thread held nothing.
    static int v(const char *label);

    // Takes a shared hold unless the thread holds the lock already; 1 when
    // it took one (to be given back with v).
    static int holdShared(const char *label);

    static int sharedHolds();    // this thread's shared holds
    static bool holdsWrite();    // this thread holds it for write
    static const char *state();  // the lock's state text
    static int sharedCount();    // shared holders of every thread

    static Semaphore &lock();
};

// A shared hold for the scope, taken only when the thread has none.
class ConfigReadScope {
  public:
    explicit ConfigReadScope(const char *label)
        : label_(label), took_(SemaphoreConfig::holdShared(label)) {}
    ~ConfigReadScope() {
        if (took_) SemaphoreConfig::v(label_);
    }
    ConfigReadScope(const ConfigReadScope &) = delete;
    ConfigReadScope &operator=(const ConfigReadScope &) = delete;

  private:
    const char *label_;
    int took_;
};
