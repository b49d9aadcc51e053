// The process tree as /proc shows it now, for tests that look at a step's
// processes: who is below a process, what each runs and its state.
#pragma once

#include <string>
#include <vector>

namespace standin {
// The processes whose parent is pid.
std::vector<int> childrenOf(int pid);
// Everything below pid (pid itself not included).
std::vector<int> treeOf(int pid);
// The command name (comm), empty when the process is gone.
std::string commandOf(int pid);
// The state letter of /proc/<pid>/stat ('R', 'S', 'T', 'Z', ...), or 0
// when the process is gone.
char stateOf(int pid);
// Alive and not a zombie.
bool running(int pid);
}  // namespace standin
