#include "runtime/security/EffectiveUser.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "runtime/base/Log.h"

namespace EffectiveUser {
namespace {

// The ids this thread returns to, innermost last.
thread_local std::vector<uid_t> previous;

// The C library's seteuid changes every thread of the process; the system
// call itself changes only the calling thread's credentials (and its file
// system id with them). The real and saved ids stay, so root can be taken
// back.
int setThreadEuid(uid_t uid) {
    return static_cast<int>(
        ::syscall(SYS_setresuid, static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)));
}

int switchTo(uid_t target) {
    uid_t current = ::geteuid();
    if (current == target) return 0;
    // Between two ordinary ids the way goes through root.
    if (current != 0 && target != 0 && setThreadEuid(0) != 0) return -1;
    if (setThreadEuid(target) != 0) {
        int saved = errno;
        if (::geteuid() != current && setThreadEuid(current) != 0)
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
    uid_t before = ::geteuid();
    if (switchTo(uid) != 0) return -1;
    previous.push_back(before);
    return 0;
}

int unsetEuid() {
    if (previous.empty()) {
        errno = EPERM;
        return -1;
    }
    uid_t back = previous.back();
    // The switch ends even when the way back failed.
    previous.pop_back();
    int rc = switchTo(back);
    if (rc != 0) {
        int saved = errno;
        dprintfx(D::ALWAYS, "EffectiveUser: cannot return to uid %d, errno = %d\n",
                 static_cast<int>(back), saved);
        errno = saved;
    }
    return rc;
}

bool holdsSwitch() {
    return !previous.empty();
}

Scope::~Scope() {
    if (ok_ && unsetEuid() != 0)
        dprintfx(D::ALWAYS, "EffectiveUser: the switch of this scope could not be undone.\n");
}

}  // namespace EffectiveUser
