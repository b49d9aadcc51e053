// The resource manager's crash-safe spool files (the job-key ranges, the
// scheduler registrations): read whole, up to a bound, and locked against
// a second resource manager on the same spool.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

#include "runtime/base/String.h"

namespace SpoolFileAccess {

// Reads the file at path into out, at most limit bytes (a longer file is
// no such file: what fits is read). False when it could not be read, with
// *missing set when it does not exist.
bool readWholeFile(const string &path, std::vector<char> &out, size_t limit,
                   bool *missing = nullptr);

// Replaces the file at path with record, crash-safe: a temporary file
// beside it written and synced, renamed over it, and the directory synced
// (the crash point named between). A failure is logged after label and the
// temporary file removed.
bool replaceFile(const string &path, const std::vector<char> &record, mode_t mode,
                 const char *crashPoint, const char *label);

// An fcntl lock of type (F_WRLCK, F_UNLCK) over the whole file, not waited
// for.
bool lockWholeFile(int fd, short type);

}  // namespace SpoolFileAccess
