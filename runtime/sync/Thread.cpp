#include "runtime/sync/Thread.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "runtime/base/Log.h"

namespace {
std::mutex controlLock;

struct Registry {
    std::mutex lock;
    std::condition_variable changed;
    int nextNumber = 1;
    int running = 0;
    int unsynchronized = 0;  // started, not yet running or not yet ready
    int maxThreads = 0;
    bool refusing = false;
    std::unordered_map<int, pthread_t> joinable;
};

// Never destroyed: detached threads may still touch it while the process
// exits.
Registry &registry() {
    static Registry *r = new Registry;
    return *r;
}

thread_local bool pendingReady = false;

void markSynchronized(Registry &r) {
    std::lock_guard<std::mutex> guard(r.lock);
    --r.unsynchronized;
    r.changed.notify_all();
}
}  // namespace

struct ThreadLaunch {
    Thread::Function fn;
    void *arg;
    int number;
    string name;
    bool reportsReady;

    static void *trampoline(void *p) {
        auto *launch = static_cast<ThreadLaunch *>(p);
        Thread *self = Thread::origin_thread();
        self->number_ = launch->number;
        self->name_ = launch->name;
        if (!launch->name.empty()) {
            char shortName[16];  // the system keeps 15 characters
            snprintf(shortName, sizeof shortName, "%s", launch->name.c_str());
            pthread_setname_np(pthread_self(), shortName);
        }
        Registry &r = registry();
        if (launch->reportsReady)
            pendingReady = true;
        else
            markSynchronized(r);
        Thread::Function fn = launch->fn;
        void *arg = launch->arg;
        delete launch;
        fn(arg);
        Thread::ready();  // a thread that never reported must not hold up synchronize
        Thread::loseControl();
        std::lock_guard<std::mutex> guard(r.lock);
        --r.running;
        r.changed.notify_all();
        return nullptr;
    }
};

const ThreadAttrs Thread::default_attrs{};

int Thread::start(const ThreadAttrs &attrs, Function fn, void *arg, const char *name) {
    Registry &r = registry();
    auto *launch = new ThreadLaunch{fn, arg, 0, string(name), attrs.reportsReady};
    {
        std::unique_lock<std::mutex> guard(r.lock);
        if (r.refusing || (r.maxThreads > 0 && r.running >= r.maxThreads)) {
            int running = r.running, limit = r.maxThreads;
            bool refusing = r.refusing;
            guard.unlock();
            delete launch;
            dprintfx(D::ALWAYS, "%s: Thread \"%s\" not started: %d threads running, limit %d%s.\n",
                     "static int Thread::start(const ThreadAttrs&, Thread::Function, void*, const "
                     "char*)",
                     name ? name : "", running, limit, refusing ? ", the process is ending" : "");
            return kRefused;
        }
        launch->number = r.nextNumber++;
        ++r.running;
        ++r.unsynchronized;
    }
    int number = launch->number;
    pthread_attr_t pa;
    pthread_attr_init(&pa);
    pthread_attr_setdetachstate(&pa,
                                attrs.detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
    if (attrs.stackSize) pthread_attr_setstacksize(&pa, attrs.stackSize);
    pthread_t tid;
    // For a joinable thread the registry lock is held across create, so
    // that join() finds the thread even when it ends at once; a detached
    // one is created without it, as its first act takes the lock too.
    std::unique_lock<std::mutex> guard(r.lock, std::defer_lock);
    if (!attrs.detached) guard.lock();
    int rc = pthread_create(&tid, &pa, ThreadLaunch::trampoline, launch);
    pthread_attr_destroy(&pa);
    if (rc != 0) {
        if (!guard.owns_lock()) guard.lock();
        --r.running;
        --r.unsynchronized;
        r.changed.notify_all();
        guard.unlock();
        delete launch;
        return -rc;
    }
    if (!attrs.detached) r.joinable.emplace(number, tid);
    return number;
}

int Thread::start(Function fn, void *arg, const char *name) {
    return start(default_attrs, fn, arg, name);
}

int Thread::join(int number) {
    Registry &r = registry();
    pthread_t tid;
    {
        std::lock_guard<std::mutex> guard(r.lock);
        auto it = r.joinable.find(number);
        if (it == r.joinable.end()) return -1;
        tid = it->second;
        r.joinable.erase(it);
    }
    return pthread_join(tid, nullptr) == 0 ? 0 : -1;
}

int Thread::synchronize() {
    // Waiting while holding the control would keep the started threads
    // from running the transactions they wait for.
    bool held = holdsControl();
    loseControl();
    Registry &r = registry();
    {
        std::unique_lock<std::mutex> guard(r.lock);
        r.changed.wait(guard, [&r] { return r.unsynchronized <= 0; });
    }
    if (held) gainControl();
    return 0;
}

void Thread::ready() {
    if (!pendingReady) return;
    pendingReady = false;
    markSynchronized(registry());
}

int Thread::active_thread_count() {
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.running;
}

void Thread::setMaxThreads(int limit) {
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.maxThreads = limit;
}

void Thread::refuseNewThreads() {
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.refusing = true;
}

void Thread::gainControl() {
    Thread *self = origin_thread();
    if (self->holdsControl_) return;
    controlLock.lock();
    self->holdsControl_ = true;
}

void Thread::loseControl() {
    Thread *self = origin_thread();
    if (!self->holdsControl_) return;
    self->holdsControl_ = false;
    controlLock.unlock();
}

bool Thread::holdsControl() {
    return origin_thread()->holdsControl_;
}

string Thread::errorText(int rc) {
    if (rc == kRefused) return string("thread limit reached or process ending");
    char buf[128];
    const char *text = strerror_r(-rc, buf, sizeof buf);
    return string(text);
}

Thread *Thread::origin_thread() {
    thread_local Thread record;
    return &record;
}
