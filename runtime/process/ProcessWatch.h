// A watch on a process that is not this process's child, such as a
// starter a restarted daemon takes over from its predecessor: the kernel
// tells (through a pid descriptor) when it ends. Its exit status is not
// known to a process that is not its parent.
#pragma once

#include <sys/types.h>

#include <functional>

namespace ProcessWatch {
// Calls ended(pid) on a thread of its own once the process has ended.
// -errno when the process is already gone or cannot be watched (ended is
// not called), else 0.
int watch(pid_t pid, std::function<void(pid_t)> ended);
// Sends sig to a watched process through its descriptor, so that a pid
// reused after its end is never hit: 0, or -errno (-ESRCH when the pid is
// not watched or has ended).
int signal(pid_t pid, int sig);
// Sends sig to every watched process.
void signalAll(int sig);
}  // namespace ProcessWatch
