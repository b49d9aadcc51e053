#include "runtime/security/EffectiveUser.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/base/Log.h"
#include "runtime/security/Credential.h"

namespace EffectiveUser {
namespace {

// What a switch returns to. A whole-identity switch also keeps the
// groups and the effective group id it replaced.
struct Saved {
    uid_t euid;
    bool whole;
    gid_t egid;
    std::vector<gid_t> groups;
};

// The identities this thread returns to, innermost last.
thread_local std::vector<Saved> previous;

// The C library's seteuid, setegid and setgroups change every thread of
// the process; the system calls themselves change only the calling
// thread's credentials (and its file system ids with them). The real and
// saved ids stay, so root can be taken back.
int setThreadEuid(uid_t uid) {
    return static_cast<int>(
        ::syscall(SYS_setresuid, static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)));
}

int setThreadEgid(gid_t gid) {
    return static_cast<int>(
        ::syscall(SYS_setresgid, static_cast<gid_t>(-1), gid, static_cast<gid_t>(-1)));
}

int setThreadGroups(const std::vector<gid_t> &groups) {
    return static_cast<int>(::syscall(SYS_setgroups, groups.size(), groups.data()));
}

int threadGroups(std::vector<gid_t> &out) {
    int n = ::getgroups(0, nullptr);
    if (n < 0) return -1;
    out.resize(static_cast<size_t>(n));
    n = ::getgroups(n, out.data());
    if (n < 0) return -1;
    out.resize(static_cast<size_t>(n));
    return 0;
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

// Groups and group id need root; the user id is taken last.
int switchWhole(uid_t uid, gid_t gid, const std::vector<gid_t> &groups) {
    if (switchTo(0) != 0 || setThreadGroups(groups) != 0 || setThreadEgid(gid) != 0 ||
        switchTo(uid) != 0)
        return -1;
    return ::getegid() == gid ? 0 : (errno = EPERM, -1);
}

int returnTo(const Saved &back) {
    if (!back.whole) return switchTo(back.euid);
    return switchWhole(back.euid, back.egid, back.groups);
}

}  // namespace

int setEuid(uid_t uid) {
    if (uid == static_cast<uid_t>(-1)) {
        errno = EINVAL;
        return -1;
    }
    uid_t before = ::geteuid();
    if (switchTo(uid) != 0) return -1;
    previous.push_back({before, false, static_cast<gid_t>(-1), {}});
    return 0;
}

int setUser(uid_t uid, gid_t gid, const std::vector<gid_t> &groups) {
    if (uid == static_cast<uid_t>(-1) || gid == static_cast<gid_t>(-1)) {
        errno = EINVAL;
        return -1;
    }
    Saved before{::geteuid(), true, ::getegid(), {}};
    if (threadGroups(before.groups) != 0) return -1;
    if (switchWhole(uid, gid, groups) != 0) {
        int saved = errno;
        if (returnTo(before) != 0)
            dprintfx(D::ALWAYS, "EffectiveUser: cannot return to uid %d, errno = %d\n",
                     static_cast<int>(before.euid), errno);
        errno = saved;
        return -1;
    }
    previous.push_back(std::move(before));
    return 0;
}

int unsetEuid() {
    if (previous.empty()) {
        errno = EPERM;
        return -1;
    }
    Saved back = std::move(previous.back());
    // The switch ends even when the way back failed.
    previous.pop_back();
    int rc = returnTo(back);
    if (rc != 0) {
        int saved = errno;
        dprintfx(D::ALWAYS, "EffectiveUser: cannot return to uid %d, errno = %d\n",
                 static_cast<int>(back.euid), saved);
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

UserScope::UserScope(const Credential &user)
    : ok_(user.resolved() ? setUser(user.uid(), user.gid(), user.groups()) == 0
                          : (errno = EINVAL, false)) {}

UserScope::~UserScope() {
    if (ok_ && unsetEuid() != 0)
        dprintfx(D::ALWAYS, "EffectiveUser: the switch of this scope could not be undone.\n");
}

}  // namespace EffectiveUser
