#include "schedd/CkptCleanupTimer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "runtime/base/Log.h"
#include "runtime/config/Keyword.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/net/SemaphoreConfig.h"
#include "runtime/security/Administrator.h"
#include "runtime/security/EffectiveUser.h"
#include "runtime/security/UserDatabase.h"
#include "runtime/store/FileDesc.h"
#include "runtime/sync/Thread.h"
#include "schedd/ScheddProcesses.h"

namespace {
constexpr const char *kLabel = "CkptCleanupTimer::IntervalAction";
constexpr uint64_t kCkpt = 0x200;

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
        if (end > at) names.push_back(string(text.substr(at, end - at).c_str()));
        at = end + 1;
    }
    return true;
}

bool writeNames(int fd, const std::vector<string> &names) {
    for (const string &name : names) {
        string line = name + "\n";
        if (writeAll(fd, line.c_str(), line.length()) < 0) return false;
    }
    return true;
}
}  // namespace

CkptCleanupTimer::CkptCleanupTimer(const string &spool, Semaphore &listLock)
    : spool_(spool), listLock_(listLock) {}

CkptCleanupTimer::~CkptCleanupTimer() { halt(); }

void CkptCleanupTimer::halt() {
    {
        std::unique_lock<std::mutex> hold(lock_);
        halted_ = true;
        ended_.wait(hold, [this] { return !running_; });
    }
    stop();
}

// The clean-up waits for programs: it runs on a thread of its own.
void CkptCleanupTimer::do_action() {
    std::lock_guard<std::mutex> hold(lock_);
    if (running_ || halted_) return;
    int rc = Thread::start(cleanUpBody, this, "CkptCleanupTimer clean-up");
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
    timer->ended_.notify_all();
}

void CkptCleanupTimer::cleanUp(const string &program, int intervalSeconds) {
    if (program.find('/') < 0) return;
    const string list = spool_ + "/ckpt_file_list";
    string copy = list + "_XXXXXX";
    std::vector<char> name(copy.c_str(), copy.c_str() + copy.length() + 1);
    std::vector<string> names;
    {
        EffectiveUser::Scope admin(ZelkorUid);
        if (!admin.ok()) {
            dprintfx(D::ALWAYS, "CkptFileCleanup: cannot act as the administrator, errno = %d.\n",
                     errno);
            return;
        }
        int fd = mkstemp(name.data());
        if (fd < 0) {
            dprintfx(D::ALWAYS, "CkptFileCleanup: cannot create %s, errno = %d [%s].\n",
                     copy.c_str(), errno, strerror(errno));
            return;
        }
        ::close(fd);
        copy = string(name.data());
        ListLock held(listLock_);
        if (::rename(list.c_str(), copy.c_str()) != 0) {
            dprintfx(D::ALWAYS, "CkptFileCleanup: cannot rename %s to %s, errno = %d [%s].\n",
                     list.c_str(), copy.c_str(), errno, strerror(errno));
            ::unlink(copy.c_str());
            return;
        }
        int in = ::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        bool read = in >= 0 && readNames(in, names);
        if (in >= 0) ::close(in);
        if (!read) {
            copyList(list, copy);
            return;
        }
    }
    // The names by the owner of their file.
    std::map<uid_t, std::vector<string>> byOwner;
    std::vector<string> kept;
    for (const string &n : names) {
        struct stat st;
        if (::lstat(n.c_str(), &st) != 0) {
            dprintfx(kCkpt, "CkptFileCleanup: %s is gone.\n", n.c_str());
            continue;
        }
        byOwner[st.st_uid].push_back(n);
    }
    for (auto &[uid, files] : byOwner) {
        UserEntry owner;
        if (lookUpUserById(uid, owner) != 0) {
            kept.insert(kept.end(), files.begin(), files.end());
            continue;
        }
        std::vector<string> left;
        if (!runFor(owner, files, program, intervalSeconds, left)) left = files;
        kept.insert(kept.end(), left.begin(), left.end());
    }
    {
        EffectiveUser::Scope admin(ZelkorUid);
        int out = ::open(copy.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        if (out >= 0) {
            if (!writeNames(out, kept))
                dprintfx(D::ALWAYS, "Error writing data to file %s. errno=%d [%s]\n",
                         copy.c_str(), errno, strerror(errno));
            ::close(out);
        }
        copyList(list, copy);
        ::unlink(copy.c_str());
    }
}

bool CkptCleanupTimer::runFor(const UserEntry &owner, const std::vector<string> &files,
                              const string &program, int intervalSeconds,
                              std::vector<string> &left) {
    // The owner's copy, in a directory of the owner's alone.
    char dirName[] = "/tmp/ckpt_cleanup_XXXXXX";
    if (!mkdtemp(dirName)) return false;
    const string dir(dirName), ownCopy = dir + "/ckpt_file_list";
    int fd = ::open(ownCopy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool made = fd >= 0 && writeNames(fd, files) && ::fchown(fd, owner.uid, owner.gid) == 0;
    if (fd >= 0) ::close(fd);
    made = made && ::chown(dirName, owner.uid, owner.gid) == 0;
    bool ran = false;
    if (made) {
        TarvProcess child(owner.name);
        const std::vector<string> argv = {program, ownCopy,
                                          string(static_cast<long long>(intervalSeconds))};
        Event ended;
        if (!child.idsKnown()) {
            dprintfx(D::ALWAYS,
                     "CkptFileCleanup: Error preparing arguments for checkpoint cleanup program\n");
        } else if (child.open(&ended, program.c_str(), argv) < 0) {
            dprintfx(D::ALWAYS,
                     "CkptFileCleanup: Error starting checkpoint cleanup program %s, errno=%d "
                     "[%s]\n",
                     program.c_str(), errno, strerror(errno));
        } else {
            ran = true;
            dprintfx(kCkpt, "CkptFileCleanup: Invoked checkpoint cleanup program %s.\n",
                     program.c_str());
            bool first = true;
            readChildOutput(child, 132, [&first](const char *piece) {
                if (first) dprintfx(kCkpt, "Output from checkpoint cleanup program:\n");
                first = false;
                dprintfx(kCkpt | D::ERROR, "\t%s", piece);
            });
            child.waitForExit(0);
            const int status = child.waitStatus();
            dprintfx(kCkpt,
                     "CkptFileCleanup: Checkpoint cleanup program %s completed, termsig = %d, "
                     "coredump = %d, retcode = %d\n",
                     program.c_str(), status & 0x7f, (status & 0x80) ? 1 : 0,
                     (status >> 8) & 0xff);
            // What the program left, read without following a link the
            // owner may have put in the copy's place.
            int in = ::open(ownCopy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            struct stat st;
            if (in >= 0 && ::fstat(in, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == owner.uid)
                readNames(in, left);
            if (in >= 0) ::close(in);
        }
    }
    ::unlink(ownCopy.c_str());
    ::rmdir(dirName);
    return ran;
}

void CkptCleanupTimer::copyList(const string &list, const string &copy) {
    ListLock held(listLock_);
    int in = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        dprintfx(D::ALWAYS, "CkptFileCleanup: Cannot open file %s in mode %o. errno=%d [%s]\n",
                 copy.c_str(), 0, errno, strerror(errno));
        return;
    }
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
