// Signals of a daemon. The signals the frame handles are blocked in every
// thread (the mask is set on the main thread before any other thread
// starts, and inherited); one signal thread waits for them with
// sigwaitinfo and calls the handler registered for each. A handled signal
// nobody registered gets its default action. SIGCHLD goes to the child
// reaper. A single-threaded process reads the same signals from a
// descriptor instead (see SingleThread).
#pragma once

#include <signal.h>

#include <functional>

namespace SignalThread {
using Handler = std::function<void(int)>;

// The signals the frame takes over: HUP, INT, QUIT, TERM, TSTP, USR1,
// USR2, CONT and CHLD.
sigset_t handledSignals();
// Blocks them in the calling thread.
void blockHandledSignals();
// SIGPIPE is ignored: a write to a closed connection is an error result.
void ignoreBrokenPipe();

// The handler for sig (one of the handled signals); a new one replaces the
// old.
void registerSignal(int sig, Handler handler);
bool isRegistered(int sig);
// The handler of SIGCHLD.
void setChildHandler(std::function<void()> handler);

// Starts the signal thread once per process; its number, or a negative
// Thread::start answer.
int start();

// What a received signal leads to: the registered handler, the child
// handler, or the signal's default action. Used by the signal thread and
// by the single-threaded dispatcher.
void deliver(int sig);
}  // namespace SignalThread
