// The prestarted starter pool of the starter table: its thread, the target
// size and the lists of spawned and announced pool starters.
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "runtime/base/Log.h"
#include "runtime/sync/Thread.h"
#include "startd/Startd.h"
#include "startd/StarterProcess.h"
#include "startd/StarterTable.h"

namespace {
constexpr uint64_t kPool = 0x100000;
constexpr const char *kPoolName = "Prestarted Starters Table";

const char *postName(StarterTable::thread_post_code code) {
    return code == StarterTable::POST_RECONFIG ? "POST_RECONFIG" : "POST_UPDATE";
}

// Removes the first match and tells whether there was one. The caller must hold prestarterLock,
// since the lists are shared between threads.
bool takeOff(std::vector<int> &list, int pid) {
    auto it = std::find(list.begin(), list.end(), pid);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}
}  // namespace

void StarterTable::lockPrestarters(const char *label) {
    dprintfx(D::LOCKS,
             "LOCK: (%s) Attempting to lock %s for write.  Current state is %s, %d shared locks\n",
             label, kPoolName, prestarterLock.state(), prestarterLock.sharedCount());
    prestarterLock.p();
    dprintfx(D::LOCKS, "%s : Got %s write lock.  state = %s, %d shared locks\n", label, kPoolName,
             prestarterLock.state(), prestarterLock.sharedCount());
}

void StarterTable::unlockPrestarters(const char *label) {
    dprintfx(D::LOCKS, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", label,
             kPoolName, prestarterLock.state(), prestarterLock.sharedCount());
    prestarterLock.v();
}

void StarterTable::postPrestarters(thread_post_code code) {
    std::lock_guard<std::mutex> guard(prestarterPostLock);
    // A pending code stays, except that a kill replaces it: the pool is
    // never left running behind an update still to be served.
    if (pendingPost_ == 0 || code == POST_KILL) pendingPost_ = code;
    // The event just wakes the thread; what it then does comes from pendingPost_. A kill that
    // replaces a pending code therefore needs no second post.
    if (!prestarterEvent.posted()) prestarterEvent.do_post(code);
}

StarterTable::thread_post_code StarterTable::waitForPost() {
    // Waits without prestarterPostLock: a poster needs that lock to set the event, so waiting with
    // it held would block for ever.
    prestarterEvent.wait();
    // The code is read and cleared with the event, under the lock the
    // posters take, so that none posted meanwhile is lost.
    std::lock_guard<std::mutex> guard(prestarterPostLock);
    auto code = static_cast<thread_post_code>(pendingPost_);
    pendingPost_ = 0;
    prestarterEvent.reset();
    return code;
}

int StarterTable::startPrestartersThread() {
    int rc = Thread::start(&StarterTable::preStartersMain, this, "StarterTable::preStartersMain");
    // Without this thread the pool cannot be run, so the daemon ends. The _exit covers the cases
    // where there is no daemon object or terminate returns.
    if (rc < 0) {
        dprintfx(D::ALWAYS, "Cannot start new pre_starters thread. rc = %d\n", rc);
        if (Startd::theStartd) Startd::theStartd->terminate(1);
        ::_exit(1);
    }
    return rc;
}

void StarterTable::preStartersMain(void *table) {
    static_cast<StarterTable *>(table)->monitorPrestarters();
}

void StarterTable::monitorPrestarters() {
    static const char *const label = "void StarterTable::monitorPrestarters()";
    Startd *d = Startd::theStartd;
    // The first pass runs as if an update had been posted, so the pool is filled at the start
    // without waiting for a post.
    thread_post_code code = POST_UPDATE;
    for (;;) {
        dprintfx(D::LOCKS, "%s: Attempting to get share of starter shutdown lock, value = %d\n",
                 label, d->shutdown_lock.value());
        // The order is shutdown_lock first, then prestarterLock, and they are released in reverse.
        // The share is held for the whole pass, so a writer of shutdown_lock waits until the
        // spawning is over, but it is given up before waitForPost.
        d->shutdown_lock.pr();
        dprintfx(D::LOCKS, "%s: Got share of shutdown lock, value = %d\n", label,
                 d->shutdown_lock.value());
        lockPrestarters(label);
        // Read once per pass, after both locks are held. The thread notices a shutdown only when
        // it is woken, so a shutdown needs a post, such as the one that ends cleanPrestarters.
        bool stopping = d->shuttingDown() != 0;
        if (!stopping && (code == POST_RECONFIG || code == POST_UPDATE)) {
            dprintfx(kPool, "%s: %s event is posted.\n", label, postName(code));
            updatePrestarters(code);
        }
        // Served even while stopping. cleanPrestarters has already emptied the lists before it
        // posts this code; what is found here was added between its unlock and this pass.
        if (code == POST_KILL) {
            dprintfx(kPool, "POST_KILL event is posted.\n");
            for (int pid : availablePrestarters) StarterProcess::signalStarter(pid, SIGTERM);
            for (int pid : spawned_prestarters) StarterProcess::signalStarter(pid, SIGTERM);
            availablePrestarters.clear();
            spawned_prestarters.clear();
        }
        unlockPrestarters(label);
        dprintfx(D::LOCKS, "%s: Releasing shutdown lock, value = %d\n", label,
                 d->shutdown_lock.value());
        d->shutdown_lock.v();
        if (stopping) break;
        code = waitForPost();
    }
    lockPrestarters(label);
    availablePrestarters.clear();
    spawned_prestarters.clear();
    unlockPrestarters(label);
    dprintfx(kPool, "The Prestarted Starters Monitor thread is exiting.\n");
}

// Brings the pool to its target size: it trims, then signals a reconfiguration, then spawns. The
// caller must hold prestarterLock. While the pool is halted the lists are left as they are.
void StarterTable::updatePrestarters(thread_post_code code) {
    static const char *const label = "void StarterTable::updatePrestarters(thread_post_code)";
    if (poolHalted()) {
        dprintfx(kPool, "The Startd is Drain  or Flush state. No Prestarted Starters started.\n");
        return;
    }
    Startd *d = Startd::theStartd;
    Startd::PoolLimits limits = d->poolLimits();
    const InUse used = startersInUse();
    const int inUse = used.starters;
    const int dstgInUse = used.dstgStarters;
    dprintfx(kPool,
             "%s: The max_starters(%d), dstg_max_starters(%d), Starters in use(%d), Dstg "
             "Starters in use(%d) and configured Prestarted Starters(%d).\n",
             label, limits.maxStarters, limits.dstgMaxStarters, inUse, dstgInUse,
             limits.prestarted);
    // The pool may use only the places that the steps leave free. With 5 prestarted, limits of 8
    // and 2, and 4 and 1 in use, the target is min(5, 5) = 5; with 7 and 1 in use it is min(5, 2)
    // = 2. More starters in use than the limits allow would make it negative, hence the cut to 0.
    int target = std::min(limits.prestarted,
                          limits.maxStarters + limits.dstgMaxStarters - dstgInUse - inUse);
    if (target < 0) target = 0;
    while (static_cast<int>(spawned_prestarters.size() + availablePrestarters.size()) > target) {
        // Starters that have not announced themselves go first, the newest before the others, so
        // that ready ones are kept. With target 2, spawned {11, 12} and available {7, 8}, the pids
        // 12 and 11 are ended.
        std::vector<int> &from =
            spawned_prestarters.empty() ? availablePrestarters : spawned_prestarters;
        int pid = from.back();
        from.pop_back();
        dprintfx(D::ALWAYS, "The excess pre started starter( Pid = %d) is killed.\n", pid);
        StarterProcess::signalStarter(pid, SIGTERM);
    }
    // Comes after the trimming and before the spawning, so the signal goes neither to starters
    // just ended nor to those about to be started.
    if (code == POST_RECONFIG) {
        for (int pid : availablePrestarters) StarterProcess::signalStarter(pid, SIGHUP);
        for (int pid : spawned_prestarters) StarterProcess::signalStarter(pid, SIGHUP);
    }
    while (static_cast<int>(spawned_prestarters.size() + availablePrestarters.size()) < target) {
        // On success the object belongs to its reaper thread, which deletes it when the starter
        // ends. That may happen at any moment, so process must not be used after exec_starter has
        // returned a pid. On failure no reaper exists and it is deleted here.
        auto *process = new StarterProcess(string(), 1);
        int pid = process->exec_starter(d->starterPath(), d->starterCommDirectory(),
                                        d->starterDirectory());
        if (pid < 1) {
            delete process;
            dprintfx(kPool, "Starter process could not be started.\n");
            // Trying again at once could loop without end; the pool stays short until the next
            // post.
            break;
        }
        // Still under prestarterLock: a starter that announces itself or ends at once has its pid
        // on the list by the time makeAvailable or removePrestarter gets the lock.
        spawned_prestarters.push_back(pid);
        dprintfx(kPool, "Starter process is started.\n");
    }
}

// The pool's size does not change, so no update is posted. The result is false for a pid no longer
// on the spawned list, for example one trimmed as excess just before it announced itself.
bool StarterTable::makeAvailable(int pid) {
    static const char *const label = "void StarterTable::makeAvailable(int)";
    lockPrestarters(label);
    bool found = takeOff(spawned_prestarters, pid);
    if (found) availablePrestarters.push_back(pid);
    unlockPrestarters(label);
    if (!found)
        dprintfx(kPool, "Starter(pid = %d) is not found in spawned_prestarters list.\n", pid);
    return found;
}

void StarterTable::cleanPrestarters() {
    static const char *const label = "void StarterTable::cleanPrestarters()";
    dprintfx(kPool, "cleanPrestarters is called to kill all idle Prestarted Starters.\n");
    lockPrestarters(label);
    for (int pid : availablePrestarters) StarterProcess::signalStarter(pid, SIGTERM);
    for (int pid : spawned_prestarters) StarterProcess::signalStarter(pid, SIGTERM);
    availablePrestarters.clear();
    spawned_prestarters.clear();
    unlockPrestarters(label);
    // Posted after the unlock, to wake the monitor thread: it ends whatever was spawned in between
    // and, in a shutdown, leaves its loop. Starters already given to steps are on another list and
    // are not touched.
    postPrestarters(POST_KILL);
}

bool StarterTable::removePrestarter(int pid) {
    static const char *const label = "bool StarterTable::removePrestarter(int)";
    lockPrestarters(label);
    // A pid is on one list at a time, so the search stops at the first hit.
    bool found = takeOff(spawned_prestarters, pid) || takeOff(availablePrestarters, pid);
    if (!found) {
        // A step's pool starter that ended before the step took it: the
        // step then spawns its own.
        auto given = std::find_if(givenPrestarters.begin(), givenPrestarters.end(),
                                  [pid](const auto &g) { return g.second == pid; });
        found = given != givenPrestarters.end();
        if (found) givenPrestarters.erase(given);
    }
    unlockPrestarters(label);
    return found;
}

int StarterTable::giveStepPrestarter(StartdStep *step, const char *label) {
    lockPrestarters(label);
    // Counted under the same lock that takes the starter off the list, so a pool update cannot run
    // between the two. The step is counted even when no starter is free and 0 is returned.
    countEntry(step, true);
    int pid = 0;
    if (!availablePrestarters.empty()) {
        // The one that has waited longest goes first, as makeAvailable adds at the end. It is only
        // reserved here: the step collects it with takeAvailablePrestarter or gives it up through
        // returnPrestarter.
        pid = availablePrestarters.front();
        availablePrestarters.erase(availablePrestarters.begin());
        givenPrestarters.emplace_back(step, pid);
    }
    unlockPrestarters(label);
    return pid;
}

namespace {
// The pool starter given to the step, taken off the list; 0 when none.
int takeGiven(std::vector<std::pair<const StartdStep *, int>> &given, const StartdStep *step) {
    // The step's address serves as a key and is not followed. The caller must hold prestarterLock.
    auto it =
        std::find_if(given.begin(), given.end(), [step](const auto &g) { return g.first == step; });
    if (it == given.end()) return 0;
    const int pid = it->second;
    given.erase(it);
    return pid;
}
}  // namespace

int StarterTable::takeAvailablePrestarter(const StartdStep *step) {
    static const char *const label = "int StarterTable::takeAvailablePrestarter()";
    lockPrestarters(label);
    // Also 0 when the reserved starter ended first and removePrestarter dropped it, so the caller
    // must be ready to spawn one.
    const int pid = takeGiven(givenPrestarters, step);
    unlockPrestarters(label);
    return pid;
}

void StarterTable::returnPrestarter(const StartdStep *step) {
    static const char *const label = "void StarterTable::returnPrestarter(const StartdStep*)";
    lockPrestarters(label);
    const int pid = takeGiven(givenPrestarters, step);
    // The shutdown and the drain set their flags before they empty the
    // pool under its lock: a starter put back before that is ended with
    // the pool, one put back after it is ended here.
    Startd *d = Startd::theStartd;
    const bool halted = (d && d->shuttingDown()) || poolHalted();
    const bool ending = pid > 0 && halted;
    // Put at the front, so it is the next to be given out.
    if (pid > 0 && !ending) availablePrestarters.insert(availablePrestarters.begin(), pid);
    unlockPrestarters(label);
    if (ending) StarterProcess::signalStarter(pid, SIGTERM);
    // The pool may have been refilled while the step held this starter; the update trims any
    // excess.
    if (pid > 0 && !ending) postPrestarters(POST_UPDATE);
}
