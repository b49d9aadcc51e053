// Whether the process at the other end of a TCP connection that reached
// the daemon is a process of a given step: the kernel's socket table of
// this machine names the peer socket's owner and inode, and one of the
// processes below the step's starter must hold that socket. A peer on
// another machine proves nothing here and is refused.
#pragma once

#include <sys/types.h>

#include "runtime/base/String.h"

namespace StepRequester {
// 1 when the peer of fd runs as owner below the process starter; 0 with
// why otherwise.
int isProcessOfStep(int fd, pid_t starter, uid_t owner, string &why);
}  // namespace StepRequester
