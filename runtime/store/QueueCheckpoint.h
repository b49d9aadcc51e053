// A queue's checkpoint: the dbm pair holding every live record as of one
// generation, under the record QueueKey::checkpoint() naming it. A new
// checkpoint is written under hidden names beside the queue, synced, and
// renamed into place: first the .pag file, then the .dir marker (which is
// independent of the records), then the directory is synced. A crash at any point
// leaves either the old checkpoint or the new one, whole, under the
// queue's name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>

#include "runtime/base/String.h"

class QueueDbm;

namespace QueueCheckpoint {

// The hidden name of the journal a checkpoint written beside the queue's
// use starts (renamed into place once the new pair is durable; see
// QueueFiles).
string hiddenJournalPath(const string &path);

// Removes what an interrupted write left under the hidden names.
void removeLeftovers(const string &path);

// At open, after a crash between the rename of a new journal into place
// and the renames of its pair: the hidden pair, durable before the
// journal was renamed, is installed when it is of the journal's
// generation. 1 installed, 0 nothing to do, -1 with errno.
int rollForward(const string &path, uint64_t journalGeneration);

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

// The two halves of write() for a caller that orders the renames itself:
// prepare() writes and syncs the new pair under the hidden names (0, or
// -1 with errno and nothing left behind); install() renames it into place
// without syncing the directory (0, or -1 with errno: the old pair stands).
int prepare(const string &path, mode_t mode, uint64_t generation, const Fill &fill);
int install(const string &path);

}  // namespace QueueCheckpoint
