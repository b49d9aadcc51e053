#include "runtime/security/EffectiveUser.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/base/Log.h"

namespace EffectiveUser {
namespace {

std::mutex lock;
std::condition_variable released;
std::thread::id holder;
std::vector<uid_t> previous;  // the ids to return to, innermost last

int switchTo(uid_t target) {
    uid_t current = ::geteuid();
    if (current == target) return 0;
    // Between two ordinary ids the way goes through root.
    if (current != 0 && target != 0 && ::seteuid(0) != 0) return -1;
    if (::seteuid(target) != 0) {
        int saved = errno;
        if (::geteuid() != current && ::seteuid(current) != 0)
            dprintfx(D::ALWAYS, "EffectiveUser: cannot return to uid %d, errno = %d\n",
                     static_cast<int>(current), errno);
        errno = saved;
        return -1;
    }
    return ::geteuid() == target ? 0 : (errno = EPERM, -1);
}

}  // namespace

int setEuid(uid_t uid) {
    if (uid == static_cast<uid_t>(-1)) {
        errno = EINVAL;
        return -1;
    }
    std::unique_lock<std::mutex> hold(lock);
    std::thread::id self = std::this_thread::get_id();
    released.wait(hold, [&] { return previous.empty() || holder == self; });
    uid_t before = ::geteuid();
    if (switchTo(uid) != 0) return -1;
    holder = self;
    previous.push_back(before);
    return 0;
}

int unsetEuid() {
    std::unique_lock<std::mutex> hold(lock);
    if (previous.empty() || holder != std::this_thread::get_id()) {
        errno = EPERM;
        return -1;
    }
    uid_t back = previous.back();
    int rc = switchTo(back);
    int saved = errno;
    if (rc != 0)
        dprintfx(D::ALWAYS, "EffectiveUser: cannot return to uid %d, errno = %d\n",
                 static_cast<int>(back), saved);
    // The switch ends even when the way back failed: keeping it would block
    // every other thread for good.
    previous.pop_back();
    if (previous.empty()) {
        holder = std::thread::id();
        released.notify_all();
    }
    errno = saved;
    return rc;
}

Scope::~Scope() {
    if (ok_ && unsetEuid() != 0)
        dprintfx(D::ALWAYS, "EffectiveUser: the switch of this scope could not be undone.\n");
}

}  // namespace EffectiveUser
