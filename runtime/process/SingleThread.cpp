/*
 * Runs an event loop on one thread over a shared table of descriptor callbacks. Each round polls
 * the signal descriptor and the registered ones, sleeping no longer than the next timer allows,
 * then runs what is ready and finally the due timers. The state has no lock, so registration and
 * stop() belong on the dispatching thread. Signals take part only after initSignals().
 */
#include "runtime/process/SingleThread.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <vector>

#include "runtime/net/SemaphoreConfig.h"
#include "runtime/process/SignalThread.h"
#include "runtime/process/Timer.h"

namespace SingleThread {
namespace {
struct State {
    std::map<int, FdCallback> fds;
    int signalFd = -1;
    bool stopping = false;
    int stopCode = 0;
};
State &state() {
    static State *s = new State;
    return *s;
}

const char *const kLabel = "int SingleThread::dispatcher()";

int readSignals(State &s) {
    int n = 0;
    signalfd_siginfo info;
    // The descriptor is non-blocking, so the loop drains the pending signals and ends when a read
    // no longer yields a full record.
    while (read(s.signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        SignalThread::deliver(static_cast<int>(info.ssi_signo));
        ++n;
    }
    return n;
}
}  // namespace

void registerFd(int fd, FdCallback callback) {
    if (fd < 0) return;
    state().fds[fd] = std::move(callback);
}

void unregisterFd(int fd) {
    state().fds.erase(fd);
}

int initSignals() {
    State &s = state();
    if (s.signalFd >= 0) return 0;
    SignalThread::blockHandledSignals();
    sigset_t set = SignalThread::handledSignals();
    s.signalFd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    return s.signalFd >= 0 ? 0 : -errno;
}

int dispatchOnce(long maxWaitMs) {
    State &s = state();
    std::vector<pollfd> polled;
    if (s.signalFd >= 0) polled.push_back({s.signalFd, POLLIN, 0});
    for (auto &[fd, cb] : s.fds) polled.push_back({fd, POLLIN, 0});
    long next = TimerMgr::instance().msUntilNext();
    long wait = maxWaitMs;
    // The shorter limit wins: -1 with a timer due in 250 ms waits 250, and 100 with the same timer
    // waits 100. Without an armed timer, maxWaitMs stands.
    if (next >= 0 && (wait < 0 || next < wait)) wait = next;
    int ready = poll(polled.data(), polled.size(), static_cast<int>(wait));
    // An interrupted poll still goes on, so that due timers fire in this round.
    if (ready < 0 && errno != EINTR) return 0;
    int ran = 0;
    for (const pollfd &p : polled) {
        // Hang-ups and errors also run the callback, which can then find out about them from the
        // descriptor.
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
        if (p.fd == s.signalFd) {
            ran += readSignals(s);
            continue;
        }
        auto it = s.fds.find(p.fd);
        // An earlier callback in this round may have unregistered the descriptor.
        if (it == s.fds.end()) continue;
        // Taken out of the table before the call, so a registration made by the callback itself is
        // not erased afterwards.
        FdCallback cb = std::move(it->second);
        s.fds.erase(it);
        ConfigReadScope config(kLabel);
        cb(p.fd);
        ++ran;
    }
    {
        ConfigReadScope config(kLabel);
        ran += TimerMgr::instance().fireDue();
    }
    return ran;
}

int dispatcher() {
    State &s = state();
    // A stop is for good: a later call returns at once.
    while (!s.stopping) dispatchOnce(-1);
    return s.stopCode;
}

void stop(int code) {
    State &s = state();
    // The flag is tested only between rounds, so a stop from a callback lets the current round
    // finish.
    s.stopping = true;
    s.stopCode = code;
}
}  // namespace SingleThread
