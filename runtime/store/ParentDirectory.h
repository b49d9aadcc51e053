// Whether the directory that is to hold a file can take it, for the
// calling process's effective identity: a file that exists already needs
// nothing more; otherwise the parent of path must be a directory the
// process may search and write in.
#pragma once

#include <sys/types.h>

// 0 when the directory can take the file, else an errno value (ENOENT,
// ENOTDIR, EACCES, ENAMETOOLONG, EIO ...). mode is the mode the file is
// to be created with (kept for the callers' symmetry with open).
int checkParentDirectory(const char *path, mode_t mode);
