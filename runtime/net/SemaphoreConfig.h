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

    // Gives up every shared hold of the calling thread and answers how many
    // there were; takeSharedAgain takes that many back (behind a writer
    // that came meanwhile).
    static int releaseShared(const char *label);
    static void takeSharedAgain(const char *label, int holds);

    static int sharedHolds();    // this thread's shared holds
    static bool holdsWrite();    // this thread holds it for write
    static const char *state();  // the lock's state text
    static int sharedCount();    // shared holders of every thread

    static Semaphore &lock();
};

// The calling thread's shared holds given up for the scope, while it waits
// for something that may take long (a peer), so that a writer waiting
// behind them does not hold up every new reader meanwhile. A write hold is
// kept.
class ConfigSharedRelease {
  public:
    explicit ConfigSharedRelease(const char *label)
        : label_(label), holds_(SemaphoreConfig::releaseShared(label)) {}
    ~ConfigSharedRelease() { SemaphoreConfig::takeSharedAgain(label_, holds_); }
    ConfigSharedRelease(const ConfigSharedRelease &) = delete;
    ConfigSharedRelease &operator=(const ConfigSharedRelease &) = delete;

  private:
    const char *label_;
    int holds_;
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
