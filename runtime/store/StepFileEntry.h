// StepFileEntry: what stands at a step file's name ("job_status.<id>",
// "job_usage.<id>"). The execute directory is world-writable (and sticky)
// and step ids are predictable, so anyone may put an entry under a step
// file's name before the step's file is made. Only a regular file of this
// process's own user is a step file: anything else is never opened as one
// (no link followed, no FIFO waited for) and is removed before the step's
// file is made, never through a link.
#pragma once

#include <sys/stat.h>

#include "runtime/base/String.h"

namespace StepFileEntry {

enum class Kind { Missing, Own, Foreign };

// Whether st is a step file: a regular file owned by this process's real
// or effective user (the starter works as the administrator on the files
// root's daemon made).
bool isOwn(const struct stat &st);

// What is at path now; an entry that cannot be examined counts as foreign.
Kind at(const string &path);

// Opens the step file at path with flags (O_NOFOLLOW, O_NONBLOCK and
// close-on-exec added): the descriptor, or -1 with errno (ENOENT nothing
// there, EPERM an entry that is no step file).
int open(const string &path, int flags);

// Removes what is at path unless it is a step file: the entry is checked
// and removed relative to the opened directory, never followed; a
// directory goes with everything below it. Answers Missing when the name
// is free (now), Own when a step file is there, Foreign when an entry
// stayed that is none (logged, errno set).
Kind removeForeign(const string &path);

}  // namespace StepFileEntry
