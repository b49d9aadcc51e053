// Switching the calling thread's effective user id, or a user's whole
// identity, for a stretch of work and back (setEuid and unsetEuid are what
// the process frame's NetProcess::setEuid and unsetEuid forward to). A
// switch belongs to the thread that made it: the other threads keep their
// ids and create their files as before, so switches in several threads run
// side by side. A thread may nest switches, each undone by its own
// unsetEuid. The process-wide calls of the C library (seteuid, setuid,
// setgroups and the like) would overwrite every thread's ids, so a
// threaded daemon leaves them to its children.
//
// Both answer 0 on success and -1 with errno set on failure. A failed
// setEuid holds nothing (no unsetEuid follows it) and leaves the effective
// id as it was.
#pragma once

#include <sys/types.h>

#include <vector>

class Credential;

namespace EffectiveUser {

// Switches to uid (through root when neither the current nor the target id
// is root). An id of -1, which the system would read as "unchanged", is
// refused with EINVAL.
int setEuid(uid_t uid);
// Takes a user's whole identity: the supplementary groups, the effective
// group id and the effective user id, so that what the thread opens,
// creates or removes it may do exactly as that user could. Real and saved
// ids stay (root is taken back on the way out). Ids of -1 are refused with
// EINVAL; a failure leaves the thread's identity as it was.
int setUser(uid_t uid, gid_t gid, const std::vector<gid_t> &groups);
// Returns the calling thread to the identity that was current before its
// matching setEuid or setUser. EPERM when the calling thread holds no
// switch.
int unsetEuid();
// Whether the calling thread holds a switch not yet undone.
bool holdsSwitch();

// Takes a switch for a scope; ok() tells whether it was taken.
class Scope {
  public:
    explicit Scope(uid_t uid) : ok_(setEuid(uid) == 0) {}
    ~Scope();
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;
    bool ok() const { return ok_; }

  private:
    bool ok_;
};

// Takes a user's whole identity for a scope (setUser); an unresolved
// credential is refused.
class UserScope {
  public:
    explicit UserScope(const Credential &user);
    UserScope(uid_t uid, gid_t gid, const std::vector<gid_t> &groups)
        : ok_(setUser(uid, gid, groups) == 0) {}
    ~UserScope();
    UserScope(const UserScope &) = delete;
    UserScope &operator=(const UserScope &) = delete;
    bool ok() const { return ok_; }

  private:
    bool ok_;
};

}  // namespace EffectiveUser
