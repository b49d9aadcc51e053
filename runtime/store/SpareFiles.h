// SpareFiles: unnamed files made ahead in one directory, for the sealed
// files written there. Making an inode can take long on the writer's
// thread: on a file system without a journal the allocator passes over
// each inode freed in the last minutes, and a daemon that rewrites its
// files often frees many. A thread of its own keeps a few ready.
#pragma once

#include "runtime/base/String.h"

namespace SpareFiles {

// From now on spares are kept in directory (those of another go).
void keepIn(const string &directory);
// A spare of directory, open for writing, mode 0600 and made with the
// calling thread's effective user and group, as a new unnamed file there
// would be; -1 when none is ready.
int take(const string &directory);

}  // namespace SpareFiles
