/*
 * Runs programs as child processes with fork and execv, and prepares the argument vectors of
 * remote runs. A caller vets the host with acceptableHost, builds the words with remoteArgv and
 * hands them to runChild, which waits for the child to end.
 */
#include "commands/zqrctl/RemoteRuns.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "runtime/config/ZqConfig.h"
#include "runtime/config/ZqMachineStanza.h"

namespace {
constexpr int kHighestClosed = 255;
}

int runChild(const std::vector<std::string> &argv) {
    if (argv.empty()) return -1;
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // The start is told apart from the program's own exit by a pipe that
    // the exec closes.
    int started[2];
    if (pipe2(started, O_CLOEXEC) != 0) return -1;
    const pid_t child = fork();
    if (child < 0) {
        close(started[0]);
        close(started[1]);
        return -1;
    }
    if (child == 0) {
        for (int fd = 3; fd <= kHighestClosed; ++fd)
            if (fd != started[1]) close(fd);
        execv(args[0], args.data());
        const char failed = 1;
        (void)!write(started[1], &failed, 1);
        _exit(127);
    }
    // The parent gives up its write end first; otherwise the read below would never see end of
    // file after a successful exec.
    close(started[1]);
    char failed = 0;
    ssize_t n;
    do n = read(started[0], &failed, 1);
    while (n < 0 && errno == EINTR);
    close(started[0]);
    int status = 0;
    pid_t got;
    do got = waitpid(child, &status, 0);
    while (got < 0 && errno == EINTR);
    // One byte read means execv failed; end of file gives n 0, and the exit status then belongs to
    // the program. A child killed by signal 9 gives 137.
    if (n == 1 || got != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool acceptableHost(const std::string &host) {
    if (host.empty() || host[0] == '-') return false;
    for (unsigned char c : host)
        if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') return false;
    ZqConfig *config = ZqConfig::current();
    ZqMachineStanza *stanza = config ? config->findMachine(string(host.c_str())) : nullptr;
    if (!stanza) return false;
    // The lookup only has to succeed, so the reference to the stanza is given back at once.
    stanza->rel_ref("acceptableHost");
    return true;
}

std::vector<std::string> remoteArgv(const std::vector<std::string> &shell, const std::string &host,
                                    const std::vector<std::string> &rest) {
    std::vector<std::string> argv = shell;
    argv.push_back(host);
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
}
