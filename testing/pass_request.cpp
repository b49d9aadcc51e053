// pass_request PORT CODE STEPID: sends the execution daemon on 127.0.0.1
// one request that names a step (PassOpenSocketStartd 76,
// SpawnParallelTaskManager 130 or SpawnMpichParallelTaskCmd 167) and
// copies every byte that comes back, the daemon's and whoever it passed
// the connection to, to standard output until the connection ends. Tests
// run it as a process of a step, or as one that is not.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/net/RouteFlag.h"

namespace {
void putInt(std::vector<char> &out, uint32_t v) {
    v = htonl(v);
    const char *p = reinterpret_cast<const char *>(&v);
    out.insert(out.end(), p, p + 4);
}
}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: pass_request PORT CODE STEPID\n");
        return 2;
    }
    const int port = atoi(argv[1]);
    const int code = atoi(argv[2]);
    const char *step = argv[3];
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        perror("connect");
        return 1;
    }
    std::vector<char> body;
    putInt(body, RouteFlag::make(ZQ_ROUTE_API, ZQ_ROUTE_STARTD, code));
    putInt(body, 210);
    const uint32_t n = static_cast<uint32_t>(strlen(step));
    putInt(body, n);
    body.insert(body.end(), step, step + n);
    body.insert(body.end(), (4 - n % 4) % 4, '\0');
    std::vector<char> record;
    putInt(record, 0x80000000u | static_cast<uint32_t>(body.size()));
    record.insert(record.end(), body.begin(), body.end());
    if (write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) {
        perror("write");
        return 1;
    }
    // Nothing more is sent: whoever holds the connection sees its end.
    shutdown(fd, SHUT_WR);
    char buffer[1024];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        if (write(STDOUT_FILENO, buffer, static_cast<size_t>(got)) != got) return 1;
    }
    return 0;
}
