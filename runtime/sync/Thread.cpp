#include "runtime/sync/Thread.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "runtime/base/Log.h"
#include "runtime/net/SemaphoreConfig.h"
#include "runtime/security/EffectiveUser.h"

struct ThreadLaunch;

namespace {
std::mutex controlLock;

// A detached thread whose task has ended waits a while for the next
// detached start whose stack it can hold instead of ending: a thread
// creation costs far more than the hand-over, and in a daemon it queues on
// the process's memory map lock behind every other thread's mapping. At
// most kMaxIdle threads with the default stack wait, and as many with a
// smaller one (which serve only starts that ask for no more); each ends
// after kIdleTime without work.
constexpr size_t kMaxIdle = 32;
constexpr auto kIdleTime = std::chrono::seconds(10);

// The stack size of a thread started with none given.
size_t defaultStackSize() {
    static const size_t size = [] {
        pthread_attr_t attr;
        size_t bytes = 0;
        if (pthread_attr_init(&attr) == 0) {
            pthread_attr_getstacksize(&attr, &bytes);
            pthread_attr_destroy(&attr);
        }
        return bytes;
    }();
    return size;
}

// The ids of a thread (they are the thread's own on this system: an
// identity switch changes only the calling thread's).
struct Credentials {
    static constexpr int kMaxGroups = 64;
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    int groupCount = 0;
    gid_t groups[kMaxGroups];

    // The calling thread's ids; false when they cannot be read whole (more
    // supplementary groups than kept here), which rules out a hand-over.
    bool read() {
        if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0)
            return false;
        groupCount = getgroups(kMaxGroups, groups);
        return groupCount >= 0;
    }
    bool operator==(const Credentials &o) const {
        return ruid == o.ruid && euid == o.euid && suid == o.suid && rgid == o.rgid &&
               egid == o.egid && sgid == o.sgid && groupCount == o.groupCount &&
               std::equal(groups, groups + groupCount, o.groups);
    }
};

// A thread waiting for its next task; lives on that thread's stack. The
// task is handed over under the worker's own lock, so that the woken
// thread does not queue on the registry's lock behind every other start.
struct IdleWorker {
    std::mutex lock;
    std::condition_variable wake;
    ThreadLaunch *launch = nullptr;  // under lock
    size_t stackSize = 0;            // the size the thread was made with
    bool small() const { return stackSize < defaultStackSize(); }
};

struct Registry {
    std::mutex lock;
    std::condition_variable changed;
    int nextNumber = 1;
    int running = 0;
    std::atomic<int> unsynchronized{0};  // started, not yet running or not yet ready
    std::atomic<int> synchronizing{0};   // threads waiting in synchronize
    int maxThreads = 0;
    bool refusing = false;
    std::unordered_map<int, pthread_t> joinable;
    std::vector<IdleWorker *> idle;  // the most recently parked last
    size_t idleSmall = 0;            // of those, with a smaller stack than the default
    // The ids of the process's threads, as the first thread handed over
    // found them: a task runs on a waiting thread only when its starter has
    // them, and a thread waits only when its task left it with them.
    bool credentialsRecorded = false;
    Credentials credentials;
};

// Never destroyed: detached threads may still touch it while the process
// exits.
Registry &registry() {
    static Registry *r = [] {
        auto *created = new Registry;
        // A child of fork has none of the waiting threads.
        pthread_atfork(nullptr, nullptr, [] {
            registry().idle.clear();
            registry().idleSmall = 0;
        });
        return created;
    }();
    return *r;
}

thread_local bool pendingReady = false;

// Takes the registry's lock only when a synchronize waits for the count.
void markSynchronized(Registry &r) {
    if (r.unsynchronized.fetch_sub(1) > 1 || r.synchronizing.load() == 0) return;
    std::lock_guard<std::mutex> guard(r.lock);
    r.changed.notify_all();
}

// Waits up to the idle time for a start to hand the worker a task; null
// when none came and the worker has left the waiting list.
ThreadLaunch *awaitTask(Registry &r, IdleWorker &self) {
    auto handed = [&self] { return self.launch != nullptr; };
    auto take = [&self] {
        ThreadLaunch *launch = self.launch;
        self.launch = nullptr;
        return launch;
    };
    {
        std::unique_lock<std::mutex> own(self.lock);
        if (self.wake.wait_for(own, kIdleTime, handed)) return take();
    }
    {
        std::lock_guard<std::mutex> guard(r.lock);
        auto it = std::find(r.idle.begin(), r.idle.end(), &self);
        if (it != r.idle.end()) {
            r.idle.erase(it);
            if (self.small()) --r.idleSmall;
            return nullptr;
        }
    }
    // A start took the worker off the list just now: its task is coming.
    std::unique_lock<std::mutex> own(self.lock);
    self.wake.wait(own, handed);
    return take();
}

// Takes the most recently parked waiting thread whose stack holds
// stackSize, a smaller-stack one first, so that the default ones stay
// for the starts that need them; null when none. Under the registry lock.
IdleWorker *takeIdle(Registry &r, size_t stackSize) {
    auto fits = r.idle.rend();
    for (auto it = r.idle.rbegin(); it != r.idle.rend(); ++it) {
        if ((*it)->stackSize < stackSize) continue;
        if (fits == r.idle.rend()) fits = it;
        if ((*it)->small()) {
            fits = it;
            break;
        }
    }
    if (fits == r.idle.rend()) return nullptr;
    IdleWorker *worker = *fits;
    r.idle.erase(std::next(fits).base());
    if (worker->small()) --r.idleSmall;
    return worker;
}
}  // namespace

struct ThreadLaunch {
    Thread::Function fn;
    void *arg;
    int number;
    string name;
    bool reportsReady;
    // A detached start: it may run on a waiting thread whose stack is
    // large enough, which takes the starter's signal mask (and, when the
    // launch has no name, the starter's system name) as a new thread would.
    bool poolable = false;
    size_t stackSize = 0;  // what the start asks for (the default when none)
    sigset_t mask;
    char inheritedName[16] = "";

    // Runs the task; deletes the launch.
    static void run(ThreadLaunch *launch) {
        Thread *self = Thread::origin_thread();
        self->number_ = launch->number;
        self->name_ = launch->name;
        self->peer_ = nullptr;
        self->peerVersion_ = 0;
        self->transaction_ = nullptr;
        if (launch->poolable) pthread_sigmask(SIG_SETMASK, &launch->mask, nullptr);
        const char *osName = launch->name.empty() ? launch->inheritedName : launch->name.c_str();
        if (*osName) {
            char shortName[16];  // the system keeps 15 characters
            snprintf(shortName, sizeof shortName, "%s", osName);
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
    }

    // Whether the ended task left the thread as a new one would be: no
    // identity switch or changed ids, no hold of the configuration lock.
    // The signal mask and the thread's record are set anew for each task;
    // the other per-thread states of the runtime are scopes, given back
    // before the task's function returns.
    static bool leftClean(const Registry &r) {
        if (Thread::holdsControl() || EffectiveUser::holdsSwitch() ||
            SemaphoreConfig::sharedHolds() > 0 || SemaphoreConfig::holdsWrite())
            return false;
        Credentials now;
        return now.read() && now == r.credentials;
    }

    static void *trampoline(void *p) {
        auto *launch = static_cast<ThreadLaunch *>(p);
        Registry &r = registry();
        IdleWorker self;
        self.stackSize = launch->stackSize;
        for (;;) {
            bool poolable = launch->poolable;
            run(launch);
            bool clean = poolable && leftClean(r);
            {
                std::lock_guard<std::mutex> guard(r.lock);
                --r.running;
                r.changed.notify_all();
                const size_t waiting = self.small() ? r.idleSmall : r.idle.size() - r.idleSmall;
                if (!clean || r.refusing || waiting >= kMaxIdle) return nullptr;
                r.idle.push_back(&self);
                if (self.small()) ++r.idleSmall;
            }
            launch = awaitTask(r, self);
            if (!launch) return nullptr;
        }
    }
};

const ThreadAttrs Thread::default_attrs{};

int Thread::start(const ThreadAttrs &attrs, Function fn, void *arg, const char *name) {
    Registry &r = registry();
    auto *launch = new ThreadLaunch{fn, arg, 0, string(name), attrs.reportsReady};
    launch->stackSize = attrs.stackSize ? attrs.stackSize : defaultStackSize();
    Credentials starter;
    if (attrs.detached && !EffectiveUser::holdsSwitch() && starter.read()) {
        launch->poolable = true;
        pthread_sigmask(SIG_BLOCK, nullptr, &launch->mask);
        if (launch->name.empty())
            pthread_getname_np(pthread_self(), launch->inheritedName, sizeof launch->inheritedName);
    }
    IdleWorker *worker = nullptr;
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
        if (launch->poolable) {
            if (!r.credentialsRecorded) {
                r.credentials = starter;
                r.credentialsRecorded = true;
            }
            // A starter under other ids gets a new thread, which inherits them.
            launch->poolable = starter == r.credentials;
        }
        if (launch->poolable) worker = takeIdle(r, launch->stackSize);
    }
    int number = launch->number;
    if (worker) {
        // Notified under its lock: the worker cannot take the task, run it
        // and end before the notification is done.
        std::lock_guard<std::mutex> own(worker->lock);
        worker->launch = launch;
        worker->wake.notify_one();
        return number;
    }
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
    ++r.synchronizing;
    {
        std::unique_lock<std::mutex> guard(r.lock);
        r.changed.wait(guard, [&r] { return r.unsynchronized.load() <= 0; });
    }
    --r.synchronizing;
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
