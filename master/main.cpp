// Tarv_master: the master daemon of a machine. Unless its first argument is
// -f it forks: the parent waits, and the master ends it with SIGKILL once
// its start-up checks have passed, so that whoever started it returns when
// the master is ready (and with status 0 when the master ended first).
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "master/Master.h"
#include "runtime/base/Log.h"

int main(int argc, char **argv) {
    Master::quietmode = 0;
    if (argc > 1 && argv[1] && std::strncmp(argv[1], "-f", 2) == 0) Master::background = 0;
    if (Master::background && getppid() != 1) {
        pid_t pid = fork();
        if (pid < 0) {
            dprintfx(D::ALWAYS, 28, 107, "%1$s: 7628-477 Cannot fork child process. errno = %2$d\n",
                     "Tarv_master", errno);
            return 1;
        }
        if (pid > 0) {
            int status;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return 0;
        }
        Master::forked = true;
        Master::parent = getppid();
    }
    auto *master = new Master;
    master->main(argc, argv);
    delete master;
    return 0;
}
