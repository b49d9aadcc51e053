// Switching the calling thread's effective user id for a stretch of work
// and back (what the process frame's NetProcess::setEuid and unsetEuid
// forward to). A switch belongs to the thread that made it: the other
// threads keep their ids and create their files as before, so switches in
// several threads run side by side. A thread may nest switches, each
// undone by its own unsetEuid. The process-wide calls of the C library
// (seteuid, setuid, setgroups and the like) would overwrite every thread's
// ids, so a threaded daemon leaves them to its children.
//
// Both answer 0 on success and -1 with errno set on failure. A failed
// setEuid holds nothing (no unsetEuid follows it) and leaves the effective
// id as it was.
#pragma once

#include <sys/types.h>

namespace EffectiveUser {

// Switches to uid (through root when neither the current nor the target id
// is root). An id of -1, which the system would read as "unchanged", is
// refused with EINVAL.
int setEuid(uid_t uid);
// Returns the calling thread to the effective id that was current before
// its matching setEuid. EPERM when the calling thread holds no switch.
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

}  // namespace EffectiveUser
