// Removal of an entry of an opened directory that others may write in:
// every name is examined with fstatat(AT_SYMLINK_NOFOLLOW) and removed with
// unlinkat relative to its directory's descriptor, so a link is removed
// itself and never followed, whatever is swapped in meanwhile.
#pragma once

namespace EntryRemoval {

// Removes name in dirFd and, for a directory, everything below it. A tree
// deeper than a fixed bound is left (ELOOP) rather than walked without
// end. 0 (also when the name is already gone), or -1 with errno.
int removeAt(int dirFd, const char *name);

}  // namespace EntryRemoval
