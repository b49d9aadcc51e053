/*
 * Receives the process's blocked signals synchronously and turns them into ordinary function
 * calls. The loop on the signal thread takes one signal at a time and passes it to deliver(),
 * which picks the action from a table guarded by a lock. The signals must be blocked before
 * start(), or they could take their normal disposition instead of reaching the wait.
 */
#include "runtime/process/SignalThread.h"

#include <pthread.h>

#include <map>
#include <mutex>

#include "runtime/base/Log.h"
#include "runtime/sync/Thread.h"

namespace SignalThread {
namespace {
struct Table {
    std::mutex lock;
    std::map<int, Handler> handlers;
    std::function<void()> child;
    int thread = 0;
};
Table &table() {
    static Table *t = new Table;
    return *t;
}

// The default action, done on this thread: the signal is unblocked here
// and raised again with the default disposition.
void defaultAction(int sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    // With the signal unblocked in this thread, raise() does not return before it is delivered;
    // for an unhandled TERM the process ends here.
    raise(sig);
    // Still here (a stop that was continued, or CONT): take it over again.
    pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

void loop(void *) {
    sigset_t set = handledSignals();
    for (;;) {
        siginfo_t info;
        int sig = sigwaitinfo(&set, &info);
        // A failed wait, such as an interrupted one, carries no signal and is simply repeated.
        if (sig < 0) continue;
        deliver(sig);
    }
}
}  // namespace

sigset_t handledSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGUSR1, SIGUSR2, SIGCONT, SIGCHLD})
        sigaddset(&set, sig);
    return set;
}

void blockHandledSignals() {
    sigset_t set = handledSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void ignoreBrokenPipe() {
    signal(SIGPIPE, SIG_IGN);
}

void registerSignal(int sig, Handler handler) {
    Table &t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    t.handlers[sig] = std::move(handler);
}

bool isRegistered(int sig) {
    Table &t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    return t.handlers.count(sig) != 0;
}

void setChildHandler(std::function<void()> handler) {
    Table &t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    t.child = std::move(handler);
}

int start() {
    Table &t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    if (t.thread > 0) return t.thread;
    int rc = Thread::start(loop, nullptr, "Signal");
    // Only a successful start is remembered, so a failed one can be tried again.
    if (rc > 0) t.thread = rc;
    return rc;
}

void deliver(int sig) {
    Table &t = table();
    Handler handler;
    std::function<void()> child;
    {
        std::lock_guard<std::mutex> guard(t.lock);
        auto it = t.handlers.find(sig);
        // Copied so that the handler runs without the lock and may itself call registerSignal or
        // setChildHandler.
        if (it != t.handlers.end()) handler = it->second;
        child = t.child;
    }
    // A handler registered for SIGCHLD comes before the child handler, which is then not called.
    if (handler) {
        handler(sig);
        return;
    }
    if (sig == SIGCHLD) {
        if (child) child();
        return;
    }
    // The system has already continued the process by the time this signal is received, so nothing
    // is left to do.
    if (sig == SIGCONT) return;
    defaultAction(sig);
}
}  // namespace SignalThread
