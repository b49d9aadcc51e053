// Copies a job's files as the job's owner: a child process takes the
// owner's user and group ids (never root) and copies each file in turn.
// Only absolute paths are taken, every component is opened without
// following a symbolic link, and only regular files are read or written,
// so a copy reaches no file but the ones the job named. No shell runs.
#pragma once

#include <utility>
#include <vector>

#include "runtime/base/String.h"

struct FileCopy {
    string from;
    string to;
};

// 0 when every file was copied (nothing to do included); -2 with the
// reason in message otherwise. Files before the one that failed stay
// copied.
int copyFilesAsUser(const string &user, const std::vector<FileCopy> &copies, string &message);
