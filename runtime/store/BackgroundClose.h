// BackgroundClose: descriptors whose close may be the last of a removed
// file, closed by a thread of their own. That close frees the file's
// blocks and, on a file system mounted to discard freed blocks, waits for
// the device: a writer holding a lock that others wait for should not.
#pragma once

namespace BackgroundClose {

// Starts this process's closing thread (a daemon does, once, before it
// serves): 0, or what the thread start answered.
int start();
// Closes fd on the closing thread; here at once when none was started in
// this process (a child of fork has none of its parent's threads) or when
// many wait already (the closing thread is behind).
void close(int fd);

}  // namespace BackgroundClose
