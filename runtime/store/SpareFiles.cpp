#include "runtime/store/SpareFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "runtime/base/Log.h"
#include "runtime/sync/Thread.h"

namespace SpareFiles {
namespace {

// Enough for the writes that come together between two refills.
constexpr size_t kSpares = 8;

struct Spare {
    int fd;
    // The directory it was made in, as it was then.
    dev_t device;
    ino_t directory;
    uid_t user;
    gid_t group;
};

struct Keeper {
    std::mutex lock;
    std::condition_variable wanted;
    string directory;
    std::vector<Spare> spares;
    // Cleared when making one failed; a take tries again, unless the
    // directory makes no unnamed files at all (then only a new directory).
    bool making = true;
    bool unsupported = false;
    bool started = false;
};

// Never destroyed: the keeper's thread runs until the process ends.
Keeper &keeper() {
    static Keeper *k = new Keeper;
    return *k;
}

void dropAll(std::vector<Spare> &spares) {
    for (const Spare &s : spares) ::close(s.fd);
    spares.clear();
}

void keep(void *) {
    Keeper &k = keeper();
    std::unique_lock<std::mutex> guard(k.lock);
    for (;;) {
        k.wanted.wait(
            guard, [&k] { return k.making && !k.directory.empty() && k.spares.size() < kSpares; });
        const string directory = k.directory;
        guard.unlock();
        Spare s{-1, 0, 0, ::geteuid(), ::getegid()};
        struct stat st;
        if (::stat(directory.c_str(), &st) == 0) {
            s.device = st.st_dev;
            s.directory = st.st_ino;
            s.fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        }
        const bool made = s.fd >= 0;
        const int error = errno;
        guard.lock();
        if (!made) {
            k.making = false;
            k.unsupported = error == EOPNOTSUPP || error == EISDIR;
        } else if (directory != k.directory) {
            ::close(s.fd);
        } else {
            k.spares.push_back(s);
        }
    }
}

}  // namespace

void keepIn(const string &directory) {
    Keeper &k = keeper();
    std::vector<Spare> old;
    {
        std::lock_guard<std::mutex> guard(k.lock);
        if (directory != k.directory) {
            old.swap(k.spares);
            k.directory = directory;
        }
        k.making = true;
        k.unsupported = false;
        if (!k.started) {
            int rc = Thread::start(&keep, nullptr, "SpareFiles::keep");
            if (rc < 0)
                dprintfx(D::ALWAYS,
                         "SpareFiles: cannot start the thread that keeps spares in %s, "
                         "rc = %d\n",
                         directory.c_str(), rc);
            k.started = rc >= 0;
        }
    }
    k.wanted.notify_one();
    dropAll(old);
}

int take(const string &directory) {
    Keeper &k = keeper();
    Spare s{-1, 0, 0, 0, 0};
    {
        std::lock_guard<std::mutex> guard(k.lock);
        if (directory != k.directory) return -1;
        k.making = !k.unsupported;
        if (!k.spares.empty() && k.spares.back().user == ::geteuid() &&
            k.spares.back().group == ::getegid()) {
            s = k.spares.back();
            k.spares.pop_back();
        }
    }
    k.wanted.notify_one();
    if (s.fd < 0) return -1;
    // The directory may have been replaced (on another file system the
    // spare could not be linked; a new one on the same would get a file
    // made with the old one's group and default access).
    struct stat st;
    if (::stat(directory.c_str(), &st) != 0 || st.st_dev != s.device || st.st_ino != s.directory) {
        ::close(s.fd);
        return -1;
    }
    return s.fd;
}

}  // namespace SpareFiles
