// A queue's checkpoint: the dbm pair holding every live record as of one
// generation, under the record QueueKey::checkpoint() naming it. A new
// checkpoint is written under hidden names beside the queue, synced, and
// renamed into place: first the .dir marker (independent of the records),
// then the .pag file, then the directory is synced. A crash at any point
// leaves either the old checkpoint or the new one, whole, under the
// queue's name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>

#include "runtime/base/String.h"

class QueueDbm;

namespace QueueCheckpoint {

// Removes what an interrupted write left under the hidden names.
void removeLeftovers(const string &path);

// Makes path's .dir file the marker gdbm reads a pair by, where it is
// missing or (made by an older gdbm release) a hard link of the .pag file;
// the .pag file is not touched. 0 or -1 with errno.
int ensureMarker(const string &path);

// The generation a checkpoint names (0 for a file without one, made before
// checkpoints had generations): 0, or -1 with errno (EIO: damaged).
int readGeneration(QueueDbm &db, uint64_t &generation);

// Stores the records of the new checkpoint; 0 or -1 with errno.
using Fill = std::function<int(QueueDbm &)>;

// Writes a checkpoint of generation holding what fill stores and installs
// it in place of path's pair. 0; -1 with errno when it failed before the
// new pair replaced the old one (the old one stands); -2 when it failed
// afterwards (the new pair is in place but may not be durable yet).
int write(const string &path, mode_t mode, uint64_t generation, const Fill &fill);

}  // namespace QueueCheckpoint
