/*
 * Runs the configured clean-up program over a list of checkpoint names in the spool directory, one
 * run at a time and on a separate thread. do_action starts cleanUpBody, which reads the settings
 * and calls cleanUp. There takeList moves the list aside, the program works on that private copy,
 * and copyList appends what is left in it to the list again. The list semaphore is held only for
 * the move and the append, not while the program runs. lock_ guards running_ and halted_, through
 * which halt() keeps new runs from starting and waits for the current one.
 */
#include "schedd/CkptCleanupTimer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "runtime/base/Log.h"
#include "runtime/config/Keyword.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/net/SemaphoreConfig.h"
#include "runtime/security/Administrator.h"
#include "runtime/security/EffectiveUser.h"
#include "runtime/store/FileDesc.h"
#include "runtime/sync/Thread.h"
#include "schedd/ScheddProcesses.h"

namespace {
constexpr const char *kLabel = "CkptCleanupTimer::IntervalAction";
constexpr uint64_t kCkpt = 0x200;

// Holds the list semaphore for the length of a scope, so each early return in takeList and
// copyList releases it too.
class ListLock {
  public:
    explicit ListLock(Semaphore &s) : s_(s) {
        dprintfx(D::LOCKS, "%s: Attempting to get ckpt_cleanup_lock, value = %d\n", kLabel,
                 s_.value());
        s_.p();
        dprintfx(D::LOCKS, "%s: Got ckpt_cleanup_lock, value = %d\n", kLabel, s_.value());
    }
    ~ListLock() {
        dprintfx(D::LOCKS, "%s: Releasing ckpt_cleanup_lock, value = %d\n", kLabel, s_.value());
        s_.v();
    }

  private:
    Semaphore &s_;
};

// Reads a whole small file of names; false when it cannot be read.
bool readNames(int fd, std::vector<string> &names) {
    // The whole text is gathered before it is split, because a name may straddle two reads. A read
    // error therefore returns false with names unchanged.
    std::string text;
    char buf[256];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        // Empty lines are skipped and the last name needs no newline: "a\n\nb" gives "a" and "b".
        if (end > at) names.push_back(string(text.substr(at, end - at).c_str()));
        at = end + 1;
    }
    return true;
}

// Logs each name the program left in the copy: the administrator could
// not act on it, or the program chose to keep it.
void logLeft(const string &copy) {
    int in = ::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    std::vector<string> left;
    if (in < 0 || !readNames(in, left))
        dprintfx(D::ALWAYS, "Error reading data from file %s. errno=%d [%s]\n", copy.c_str(),
                 errno, strerror(errno));
    if (in >= 0) ::close(in);
    for (const string &name : left)
        dprintfx(kCkpt, "CkptFileCleanup: %s is left for the next clean-up.\n", name.c_str());
}
}  // namespace

CkptCleanupTimer::CkptCleanupTimer(const string &spool, Semaphore &listLock)
    : spool_(spool), listLock_(listLock) {}

// A running clean-up uses this object through a bare pointer, so the destructor has to wait for it
// before the members go.
CkptCleanupTimer::~CkptCleanupTimer() { halt(); }

void CkptCleanupTimer::halt() {
    {
        std::unique_lock<std::mutex> hold(lock_);
        // Set before the wait, which lets go of lock_: a do_action that gets in meanwhile sees it
        // and starts nothing.
        halted_ = true;
        ended_.wait(hold, [this] { return !running_; });
    }
    // Called with lock_ released, since do_action takes the same lock.
    stop();
}

// The clean-up waits for programs: it runs on a thread of its own.
void CkptCleanupTimer::do_action() {
    // Held across the start, so that even a clean-up that ends at once cannot clear running_
    // before it is set below; it would then stay true and halt() would wait for ever.
    std::lock_guard<std::mutex> hold(lock_);
    if (running_ || halted_) return;
    int rc = Thread::start(cleanUpBody, this, "CkptCleanupTimer clean-up");
    // A refused start is passed over without a message. As running_ stays false, a later do_action
    // can try again.
    if (rc >= 0)
        running_ = true;
    else if (rc != Thread::kRefused)
        dprintfx(D::ALWAYS, "%s: Unable to start the checkpoint clean-up: %s.\n", kLabel,
                 Thread::errorText(rc).c_str());
}

void CkptCleanupTimer::cleanUpBody(void *self) {
    auto *timer = static_cast<CkptCleanupTimer *>(self);
    string program;
    int interval = 0;
    {
        // The settings are copied out inside this scope, so the configuration is not held while
        // the program runs. Without a cluster, program stays empty and interval 0.
        ConfigReadScope config("CkptCleanupTimer: settings");
        ZqCluster *c = ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
        if (c) {
            program = c->stringValue(Kw::CKPT_CLEANUP_PROGRAM);
            interval = static_cast<int>(c->intValue(Kw::CKPT_CLEANUP_INTERVAL));
        }
    }
    timer->cleanUp(program, interval);
    std::lock_guard<std::mutex> hold(timer->lock_);
    timer->running_ = false;
    // Notified with lock_ still held: halt() cannot return, and the timer cannot be destroyed,
    // until this call is done with ended_.
    timer->ended_.notify_all();
}

void CkptCleanupTimer::cleanUp(const string &program, int intervalSeconds) {
    if (program.find('/') < 0) return;
    // The names come from the jobs: the program acts on them with the
    // administrator's rights, never with root's.
    TarvProcess child;
    if (!child.idsKnown() || ZelkorUid == 0) {
        dprintfx(D::ALWAYS,
                 "CkptFileCleanup: checkpoint cleanup program %s is not run: it runs as the "
                 "administrator, who is %s.\n",
                 program.c_str(), child.idsKnown() ? "root" : "not known");
        return;
    }
    const string list = spool_ + "/ckpt_file_list";
    string copy;
    if (!takeList(list, copy)) return;
    // The program gets the path of the copy, not of the list, and then the interval as decimal
    // text, so 3600 seconds arrives as "3600".
    const std::vector<string> argv = {program, copy,
                                      string(static_cast<long long>(intervalSeconds))};
    Event ended;
    if (child.open(&ended, program.c_str(), argv) < 0) {
        dprintfx(D::ALWAYS,
                 "CkptFileCleanup: Error starting checkpoint cleanup program %s, errno=%d [%s]\n",
                 program.c_str(), errno, strerror(errno));
        // The names were already moved out of the list, so they are appended to it again for a
        // later run.
        EffectiveUser::Scope admin(ZelkorUid);
        copyList(list, copy);
        return;
    }
    dprintfx(kCkpt, "CkptFileCleanup: Invoked checkpoint cleanup program %s.\n", program.c_str());
    // Lets the heading appear once, before the first piece, and not at all when the program prints
    // nothing.
    bool first = true;
    readChildOutput(child, 132, [&first](const char *piece) {
        if (first) dprintfx(kCkpt, "Output from checkpoint cleanup program:\n");
        first = false;
        dprintfx(kCkpt | D::ERROR, "\t%s", piece);
    });
    child.waitForExit(0);
    const int status = child.waitStatus();
    // Takes the wait status apart: 0x0300 is an exit with code 3 and no signal, 0x8b is an end by
    // signal 11 with a core dump and retcode 0.
    dprintfx(kCkpt,
             "CkptFileCleanup: Checkpoint cleanup program %s completed, termsig = %d, coredump = "
             "%d, retcode = %d\n",
             program.c_str(), status & 0x7f, (status & 0x80) ? 1 : 0, (status >> 8) & 0xff);
    EffectiveUser::Scope admin(ZelkorUid);
    // Has to come before copyList and the unlink, while the copy still holds just what the program
    // left.
    logLeft(copy);
    copyList(list, copy);
    ::unlink(copy.c_str());
}

// On true, copy names a file holding the former list, and the list's own name is free for new
// entries. On false the list has not been moved and the caller must not go on.
bool CkptCleanupTimer::takeList(const string &list, string &copy) {
    EffectiveUser::Scope admin(ZelkorUid);
    if (!admin.ok()) {
        dprintfx(D::ALWAYS, "CkptFileCleanup: cannot act as the administrator, errno = %d.\n",
                 errno);
        return false;
    }
    const string pattern = list + "_XXXXXX";
    // mkstemp writes the chosen name over the X's, so it needs a writable buffer that includes the
    // closing null byte.
    std::vector<char> name(pattern.c_str(), pattern.c_str() + pattern.length() + 1);
    int fd = mkstemp(name.data());
    if (fd < 0) {
        dprintfx(D::ALWAYS, "CkptFileCleanup: cannot create %s, errno = %d [%s].\n",
                 pattern.c_str(), errno, strerror(errno));
        return false;
    }
    ::close(fd);
    copy = string(name.data());
    // Declared after admin and so destroyed first: the semaphore is released before the former
    // user id returns.
    ListLock held(listLock_);
    // Replaces the empty file mkstemp made, which served to reserve a unique name. A list that
    // does not exist also fails here, and the empty file is removed again.
    if (::rename(list.c_str(), copy.c_str()) != 0) {
        dprintfx(D::ALWAYS, "CkptFileCleanup: cannot rename %s to %s, errno = %d [%s].\n",
                 list.c_str(), copy.c_str(), errno, strerror(errno));
        ::unlink(copy.c_str());
        return false;
    }
    return true;
}

// Runs under the user id its caller has set. The semaphore keeps the append from mixing with other
// work done under the same lock.
void CkptCleanupTimer::copyList(const string &list, const string &copy) {
    ListLock held(listLock_);
    int in = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        dprintfx(D::ALWAYS, "CkptFileCleanup: Cannot open file %s in mode %o. errno=%d [%s]\n",
                 copy.c_str(), 0, errno, strerror(errno));
        return;
    }
    // O_APPEND keeps names added since the list was moved away, and O_CREAT makes the list anew
    // when none were.
    int out = ::open(list.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) {
        dprintfx(D::ALWAYS, "CkptFileCleanup: Cannot open file %s in mode %o. errno=%d [%s]\n",
                 list.c_str(), 1089, errno, strerror(errno));
        ::close(in);
        return;
    }
    char buf[256];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            dprintfx(D::ALWAYS, "Error reading data from file %s. errno=%d [%s]\n", copy.c_str(),
                     errno, strerror(errno));
            break;
        }
        if (n == 0) break;
        if (writeAll(out, buf, n) < 0) {
            dprintfx(D::ALWAYS, "Error writing data to file %s. errno=%d [%s]\n", list.c_str(),
                     errno, strerror(errno));
            break;
        }
    }
    ::close(in);
    ::close(out);
}
