// BackgroundClose: descriptors whose close may be the last of a removed
// file, closed by a thread of their own. That close frees the file's
// blocks and, on a file system mounted to discard freed blocks, waits for
// the device: a writer holding a lock that others wait for should not.
#pragma once

namespace BackgroundClose {

// Closes fd on the closing thread; here at once when many wait already
// (the closing thread is behind) or in a child of fork.
void close(int fd);

}  // namespace BackgroundClose
