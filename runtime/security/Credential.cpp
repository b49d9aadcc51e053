#include "runtime/security/Credential.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/security/UserDatabase.h"
#include "runtime/security/UserLimits.h"
#include "runtime/store/FileDesc.h"

namespace {

constexpr uid_t kNoUid = static_cast<uid_t>(-1);
constexpr gid_t kNoGid = static_cast<gid_t>(-1);

}  // namespace

int Credential::getCredentials(const string &userName) {
    *this = Credential();
    userName_ = userName;
    UserEntry user;
    int rc = lookUpUser(userName, user);
    if (rc != 0) {
        errorMsg_ = rc > 0
                        ? string::format("user %s is not known on this machine", userName.c_str())
                        : string::format("cannot read the user database for %s: %s",
                                         userName.c_str(), strerror(errno));
        return 1;
    }
    if (user.uid == kNoUid || user.gid == kNoGid) {
        errorMsg_ = string::format("user %s has no usable user or group id", userName.c_str());
        return 1;
    }
    if (groupsOfUser(userName, user.gid, groups_) != 0) {
        errorMsg_ = string::format("cannot read the groups of user %s: %s", userName.c_str(),
                                   strerror(errno));
        groups_.clear();
        return 1;
    }
    uid_ = user.uid;
    gid_ = user.gid;
    homeDir_ = user.home;
    resolved_ = true;
    return 0;
}

int Credential::fail(const char *operation) {
    errorMsg_ = string::format("%s for user %s (uid %d, gid %d) failed: errno=%d [%s]", operation,
                               userName_.c_str(), static_cast<int>(uid_), static_cast<int>(gid_),
                               errno, strerror(errno));
    return -1;
}

int Credential::refuseUnresolved(const char *operation) {
    errorMsg_ = string::format("%s refused: user %s is not resolved", operation, userName_.c_str());
    return -1;
}

int Credential::setUserEuid() {
    if (!resolved_) return refuseUnresolved("setUserEuid");
    if (::seteuid(uid_) != 0) return fail("seteuid");
    if (::geteuid() != uid_) {
        errno = EPERM;
        return fail("seteuid");
    }
    return 0;
}

int Credential::setUserRgidEgid() {
    if (!resolved_) return refuseUnresolved("setUserRgidEgid");
    if (::setregid(gid_, gid_) != 0) return fail("setregid");
    if (::getgid() != gid_ || ::getegid() != gid_) {
        errno = EPERM;
        return fail("setregid");
    }
    return 0;
}

int Credential::setGroups() {
    if (!resolved_) return refuseUnresolved("setGroups");
    if (::setgroups(groups_.size(), groups_.data()) != 0) return fail("setgroups");
    return 0;
}

int Credential::setUserRuidEuid() {
    if (!resolved_) return refuseUnresolved("setUserRuidEuid");
    if (::setreuid(uid_, uid_) != 0) return fail("setreuid");
    if (::getuid() != uid_ || ::geteuid() != uid_) {
        errno = EPERM;
        return fail("setreuid");
    }
    return 0;
}

int Credential::setProcessCredentials(int) {
    if (!resolved_) return refuseUnresolved("setProcessCredentials");
    // The switch needs root; a process running with another effective id
    // takes root back first, which fails unless root is its real or saved id.
    if (::geteuid() != 0 && ::seteuid(0) != 0) return fail("seteuid(0)");
    if (::setgroups(groups_.size(), groups_.data()) != 0) return fail("setgroups");
    if (::setresgid(gid_, gid_, gid_) != 0) return fail("setresgid");
    if (::setresuid(uid_, uid_, uid_) != 0) return fail("setresuid");
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    if (::getresuid(&ru, &eu, &su) != 0 || ::getresgid(&rg, &eg, &sg) != 0)
        return fail("getresuid");
    if (ru != uid_ || eu != uid_ || su != uid_ || rg != gid_ || eg != gid_ || sg != gid_) {
        errno = EPERM;
        return fail("setresuid");
    }
    if (uid_ != 0 && ::setuid(0) == 0) {
        errno = EPERM;
        return fail("dropping root");
    }
    return 0;
}

int Credential::setLimitCredentials(const char *limitsFile) {
    if (!resolved_) return refuseUnresolved("setLimitCredentials");
    auto file = FileDesc::open(limitsFile, O_RDONLY);
    if (!file) {
        if (errno == ENOENT) return LIMITS_NO_FILE;
        return fail("reading the limits file");
    }
    string text;
    char buf[4096];
    for (;;) {
        long n = file->read(buf, sizeof buf);
        if (n < 0) return fail("reading the limits file");
        if (n == 0) break;
        text += string(buf, static_cast<int>(n));
    }
    std::vector<string> groupNames;
    if (groupNamesOf(groups_, groupNames) != 0) return fail("reading the group database");
    std::vector<UserLimit> limits = userLimitsFrom(text, userName_, groupNames);
    if (limits.empty()) return LIMITS_NO_ENTRY;
    for (const UserLimit &l : limits) {
        struct rlimit r;
        if (::getrlimit(l.resource, &r) != 0) return fail("getrlimit");
        if (l.hasHard) r.rlim_max = l.hard;
        if (l.hasSoft) r.rlim_cur = l.soft;
        if (r.rlim_cur > r.rlim_max) r.rlim_cur = r.rlim_max;
        if (::setrlimit(l.resource, &r) != 0) return fail("setrlimit");
    }
    return 0;
}
