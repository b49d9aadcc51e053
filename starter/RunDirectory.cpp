/*
 * Opens a step's private directory below a shared parent and creates files inside it. open looks
 * at the name relative to one descriptor of the parent, keeps a fitting directory or replaces what
 * is there, then checks what it really opened; create works on the descriptor that open leaves in
 * fd_, so open must have succeeded first.
 */
#include "starter/RunDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/base/Log.h"
#include "runtime/security/EffectiveUser.h"
#include "runtime/store/EntryRemoval.h"
#include "starter/Starter.h"

namespace {
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// All permission bits must match, the special ones included: modes 0755 and 01700 both fail.
bool ours(const struct stat &st, uid_t user) {
    return S_ISDIR(st.st_mode) && st.st_uid == user && (st.st_mode & 07777) == 0700;
}
}  // namespace

RunDirectory::~RunDirectory() {
    if (fd_ >= 0) close(fd_);
}

int RunDirectory::open(const string &parent, const string &name, uid_t user, bool &reused) {
    reused = false;
    // The name must be a single path component, or the steps below could reach outside parent.
    if (name.empty() || name == "." || name == ".." || strchr(name.c_str(), '/')) return EINVAL;
    int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return errno;
    int err = 0;
    struct stat st;
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (ours(st, user)) {
            reused = true;
        } else {
            dprintfx(D::ALWAYS, "%s %s/%s is not a run directory of the user: removing it.\n",
                     Starter::step_id, parent.c_str(), name.c_str());
            // As its owner: the removal can do nothing the owner could not.
            EffectiveUser::UserScope owner(st.st_uid, st.st_gid, {});
            err = !owner.ok() || EntryRemoval::removeAt(dir, name.c_str()) != 0 ? errno : 0;
        }
    } else if (errno != ENOENT) {
        // ENOENT is the ordinary first run and goes on to mkdirat; any other error stops here.
        err = errno;
    }
    if (err == 0 && !reused && mkdirat(dir, name.c_str(), 0700) != 0) err = errno;
    if (err == 0) {
        fd_ = openat(dir, name.c_str(), kDirectoryFlags);
        // What was opened is the directory checked or made (a racer's own
        // directory at the name fails here).
        if (fd_ < 0)
            err = errno;
        else if (fstat(fd_, &st) != 0)
            err = errno;
        else if (!ours(st, user))
            err = EEXIST;
    }
    close(dir);
    return err;
}

int RunDirectory::create(const string &name, mode_t mode) const {
    // O_EXCL refuses an existing name, so a file left by a previous run is not overwritten.
    return openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}
