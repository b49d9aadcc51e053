// The step a process belongs to: the process and its ancestors, as the
// process file system shows them, up to the starter of a step.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "startd/ProcessTable.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"

namespace {
// Deeper than any step's processes sit below their starter.
constexpr int kMaxAncestors = 64;

// The parent of pid, or 0 when its stat file cannot be read.
int parentOf(const std::string &procRoot, int pid) {
    const std::string path = procRoot + "/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 0;
    char text[1024];
    const ssize_t n = ::read(fd, text, sizeof text);
    ::close(fd);
    _ProcInfo info;
    // The parent is the stat file's fourth field.
    if (n <= 0 || ProcessTable::setFieldsFromStat(info, text, static_cast<size_t>(n)) < 4 ||
        info.pid != pid)
        return 0;
    return info.ppid;
}
}  // namespace

StartdStep *Startd::getStepFromPID(int pid, const char *label) {
    const std::string root = StarterTable::procRoot().c_str();
    std::vector<StartdStep *> steps = starterTable().stepsWithReferences(label);
    StartdStep *found = nullptr;
    for (int hops = 0; !found && pid > 1 && hops < kMaxAncestors; ++hops) {
        for (StartdStep *s : steps)
            if (s->starterPid() == pid) found = s;
        if (!found) pid = parentOf(root, pid);
    }
    for (StartdStep *s : steps)
        if (s != found) StartdStep::rel_ref(s, label);
    return found;
}
