/*
 * Looks up users and groups through the reentrant library calls, whose results point into a buffer
 * the caller supplies. The single look-ups hand withBuffer a callback, and the callback takes the
 * values out before it returns, because the buffer is gone once withBuffer ends. The callback
 * leaves its outcome in a variable of the look-up, and its own return value only tells withBuffer
 * whether to try again.
 */
#include "runtime/security/UserDatabase.h"

#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>

namespace {

// From a start of 16384 bytes, six doublings reach this bound. A buffer that has reached it is
// still tried once before ERANGE is given up on.
constexpr size_t kMaxBuffer = 1 << 20;

size_t startSize(int name) {
    long n = ::sysconf(name);
    // sysconf answers -1 when the system names no size, so a fixed start is used then.
    return n > 0 ? static_cast<size_t>(n) : 16384;
}

// Runs a getXXX_r call, growing its buffer while it answers ERANGE.
template <class Call>
int withBuffer(int sizeName, Call call) {
    std::vector<char> buf(startSize(sizeName));
    for (;;) {
        int rc = call(buf);
        if (rc != ERANGE || buf.size() >= kMaxBuffer) return rc;
        buf.resize(buf.size() * 2);
    }
}

int userFrom(int rc, struct passwd *found, UserEntry &out) {
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    // An absent user is reported as rc 0 with a null result, so rc alone cannot tell found from
    // not found.
    if (!found) return 1;
    out.name = found->pw_name;
    out.uid = found->pw_uid;
    out.gid = found->pw_gid;
    out.home = found->pw_dir ? found->pw_dir : "";
    return 0;
}

// Runs a getpwXXX_r call (given the entry, buffer, size and result) through
// withBuffer: 0 found, 1 not found, -1 with errno set.
template <class Lookup>
int lookUpPasswd(Lookup lookup, UserEntry &out) {
    int result = 1;
    withBuffer(_SC_GETPW_R_SIZE_MAX, [&](std::vector<char> &buf) {
        struct passwd pw, *found = nullptr;
        int rc = lookup(&pw, buf.data(), buf.size(), &found);
        // ERANGE makes withBuffer retry with a larger buffer. The -1 stands only if no later try
        // gives another answer.
        if (rc == ERANGE) {
            errno = ERANGE;
            result = -1;
            return rc;
        }
        result = userFrom(rc, found, out);
        return 0;
    });
    return result;
}

}  // namespace

int lookUpUser(const string &name, UserEntry &out) {
    return lookUpPasswd(
        [&](struct passwd *pw, char *buf, size_t size, struct passwd **found) {
            return ::getpwnam_r(name.c_str(), pw, buf, size, found);
        },
        out);
}

int lookUpUserById(uid_t uid, UserEntry &out) {
    return lookUpPasswd(
        [&](struct passwd *pw, char *buf, size_t size, struct passwd **found) {
            return ::getpwuid_r(uid, pw, buf, size, found);
        },
        out);
}

int lookUpGroupName(gid_t gid, string &name) {
    int result = 1;
    withBuffer(_SC_GETGR_R_SIZE_MAX, [&](std::vector<char> &buf) {
        struct group gr, *found = nullptr;
        int rc = ::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found);
        if (rc == ERANGE) {
            errno = ERANGE;
            result = -1;
            return rc;
        }
        if (rc != 0) {
            errno = rc;
            result = -1;
        } else if (found) {
            name = found->gr_name;
            result = 0;
        }
        return 0;
    });
    return result;
}

int groupsOfUser(const string &name, gid_t primary, std::vector<gid_t> &groups) {
    long max = ::sysconf(_SC_NGROUPS_MAX);
    int count = 32;
    for (;;) {
        groups.assign(static_cast<size_t>(count), 0);
        int n = count;
        // For a user in 40 groups the first call fails with n = 40, and the second, with room for
        // 40, succeeds.
        if (::getgrouplist(name.c_str(), primary, groups.data(), &n) >= 0) {
            groups.resize(static_cast<size_t>(n));
            return 0;
        }
        // getgrouplist answers -1 with n set to the number needed.
        if (n <= count || (max > 0 && n > max + 1)) {
            errno = n > count ? E2BIG : EIO;
            return -1;
        }
        count = n;
    }
}

int groupNamesOf(const std::vector<gid_t> &groups, std::vector<string> &names) {
    names.clear();
    for (gid_t g : groups) {
        string name;
        int rc = lookUpGroupName(g, name);
        if (rc < 0) return -1;
        // Skipped groups leave no gap, so positions in names do not correspond to positions in
        // groups.
        if (rc == 0) names.push_back(name);
    }
    return 0;
}
