// The dispatcher of a single-threaded process: one thread waits for
// descriptors to become readable, for timers to expire, for signals and
// for children to end, and runs the callback of each, one at a time.
// Descriptor and timer callbacks run holding "Configuration" shared;
// signal hooks run without it (a reconfiguration takes it for write).
#pragma once

#include <functional>

namespace SingleThread {
using FdCallback = std::function<void(int fd)>;

// Calls callback once when fd becomes readable (register it again from the
// callback to keep waiting). A new registration of fd replaces the old.
void registerFd(int fd, FdCallback callback);
void unregisterFd(int fd);

// Signals arrive through a descriptor from now on (the handled signals are
// blocked in the calling thread).
int initSignals();

// Runs until stop(); answers stop's code. Once stopped it returns at once.
int dispatcher();
// One round: waits at most maxWaitMs (-1: until something happens) and
// runs what is ready. The number of callbacks run.
int dispatchOnce(long maxWaitMs);
void stop(int code);
}  // namespace SingleThread
