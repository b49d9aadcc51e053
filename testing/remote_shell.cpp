// remote_shell: the remote shell of the multi-host tests, configured as a
// site's ZQ_RSH_COMMAND. "remote_shell HOST [-n] PROGRAM ARG..." runs
// PROGRAM on HOST: it enters the namespaces of the host's holder process
// that the file named by REMOTE_SHELL_HOSTS gives (lines "HOST PID
// CONFIG"), sets TARV_CONFIG to the host's configuration, takes leading
// NAME=value words as environment, and runs PROGRAM with its arguments as
// they are (no shell). -n (no standard input) reads standard input from
// /dev/null. A host the file does not name exits 255, as an unreachable
// host does.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {
constexpr int kUnreachable = 255;

bool enter(const std::string &pid, const char *kind, int type) {
    const std::string path = "/proc/" + pid + "/ns/" + kind;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = setns(fd, type) == 0;
    close(fd);
    return ok;
}
}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: remote_shell host [-n] program [arg ...]\n");
        return kUnreachable;
    }
    const char *hostsFile = std::getenv("REMOTE_SHELL_HOSTS");
    if (!hostsFile) return kUnreachable;
    std::ifstream hosts(hostsFile);
    std::string line, pid, config;
    for (std::string name; std::getline(hosts, line);) {
        std::istringstream words(line);
        if (words >> name >> pid >> config && name == argv[1]) break;
        pid.clear();
    }
    if (pid.empty()) {
        std::fprintf(stderr, "remote_shell: %s: unknown host\n", argv[1]);
        return kUnreachable;
    }
    int at = 2;
    if (std::strcmp(argv[at], "-n") == 0) {
        ++at;
        const int null = open("/dev/null", O_RDONLY);
        if (null < 0 || dup2(null, 0) < 0) return kUnreachable;
        close(null);
    }
    // The mount namespace last: /proc of the holder is read before it.
    if (!enter(pid, "ipc", CLONE_NEWIPC) || !enter(pid, "uts", CLONE_NEWUTS) ||
        !enter(pid, "net", CLONE_NEWNET) || !enter(pid, "mnt", CLONE_NEWNS) || chdir("/") != 0) {
        std::perror("remote_shell: entering the host");
        return kUnreachable;
    }
    setenv("TARV_CONFIG", config.c_str(), 1);
    for (; at < argc && std::strchr(argv[at], '=') && argv[at][0] != '/'; ++at) {
        const char *eq = std::strchr(argv[at], '=');
        setenv(std::string(argv[at], static_cast<size_t>(eq - argv[at])).c_str(), eq + 1, 1);
    }
    if (at >= argc) return kUnreachable;
    execv(argv[at], argv + at);
    std::perror("remote_shell: exec");
    return kUnreachable;
}
