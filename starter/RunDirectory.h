// The step's run directory, <execute>/<step id>, in a directory every
// user may write in. It is the step user's own (a directory of the user's
// with mode 0700), so no one else can put, rename or change anything in
// it; the executable run from it is the file staged there. What stands at
// the name and is not such a directory (a link, a file, another user's
// directory, one others may write in) is removed first, as its owner and
// never through a link, and the directory is made afresh. Everything
// staged in it is created through its descriptor.
#pragma once

#include <sys/types.h>

#include "runtime/base/String.h"

class RunDirectory {
  public:
    RunDirectory() = default;
    ~RunDirectory();
    RunDirectory(const RunDirectory &) = delete;
    RunDirectory &operator=(const RunDirectory &) = delete;

    // Opens or makes name in parent with the calling thread working as the
    // step's user (uid user): 0, or an errno value. reused tells whether
    // the user's own directory was there from a previous run.
    int open(const string &parent, const string &name, uid_t user, bool &reused);
    // A new file in the directory for writing, never through a link: its
    // descriptor, or -1 with errno (EEXIST when the name is taken).
    int create(const string &name, mode_t mode) const;

  private:
    int fd_ = -1;
};
