#include "runtime/net/DaemonPort.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

int daemon_running(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Connections of a daemon that just ended do not count as a holder.
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    int rc = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    int err = errno;
    close(fd);
    if (rc == 0) return 0;
    return err == EADDRINUSE || err == EACCES ? 1 : -1;
}
