// The orphan check of the context timer: a daemon whose parent (the master
// that started it) has gone shuts down, as at SIGTERM.
#include <signal.h>
#include <unistd.h>

#include "runtime/base/Log.h"
#include "schedd/LmDaemon.h"

void LmDaemon::noteStartParent() {
    pid_t expected = -1;
    startParent_.compare_exchange_strong(expected, getppid());
}

void LmDaemon::check_orphan() {
    const pid_t parent = startParent_.load();
    // Started without a parent of its own (detached): nothing to watch.
    if (shutdownBegun() || parent <= 1 || getppid() == parent) return;
    if (orphanNoticed_.exchange(true)) return;
    dprintfx(D::ALWAYS, "%s has been orphaned! schedd will shutdown.\n", myName());
    // The signal thread runs the shutdown; the timer thread must not, as
    // the shutdown stops the timers.
    kill(getpid(), SIGTERM);
}
