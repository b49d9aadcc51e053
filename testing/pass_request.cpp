// pass_request PORT CODE STEPID [COMMAND [TASKID]]: sends the execution
// daemon on 127.0.0.1 one request that names a step (PassOpenSocketStartd
// 76, SpawnParallelTaskManager 130 or SpawnMpichParallelTaskCmd 167) and
// copies every byte that comes back, the daemon's and whoever it passed
// the connection to, to standard output until the connection ends. With a
// command it then asks a parallel step's starter for a task as a task of
// the step would: once the first record has come (the daemon's int 1 for
// 76, the starter's opening int 0 for 130) it sends the task id (76 only)
// and the command, and from then on its standard input goes to the
// connection too. Tests run it as a process of a step, or as one that is
// not.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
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

void putString(std::vector<char> &out, const char *s) {
    const uint32_t n = static_cast<uint32_t>(strlen(s));
    putInt(out, n);
    out.insert(out.end(), s, s + n);
    out.insert(out.end(), (4 - n % 4) % 4, '\0');
}

bool sendRecord(int fd, const std::vector<char> &body) {
    std::vector<char> record;
    putInt(record, 0x80000000u | static_cast<uint32_t>(body.size()));
    record.insert(record.end(), body.begin(), body.end());
    return write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
}

// Copies one record of one int (8 bytes) to standard output.
bool copyIntRecord(int fd) {
    char record[8];
    size_t got = 0;
    while (got < sizeof record) {
        const ssize_t n = read(fd, record + got, sizeof record - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return write(STDOUT_FILENO, record, sizeof record) == static_cast<ssize_t>(sizeof record);
}

// The connection's bytes to standard output and standard input's to the
// connection, until the connection ends.
void relay(int fd, bool withInput) {
    pollfd watched[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    char buffer[1024];
    for (;;) {
        if (poll(watched, withInput ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (watched[0].revents) {
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return;
            if (write(STDOUT_FILENO, buffer, static_cast<size_t>(got)) != got) return;
        }
        if (withInput && watched[1].revents) {
            const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
            if (got <= 0) {
                shutdown(fd, SHUT_WR);
                withInput = false;
            } else if (write(fd, buffer, static_cast<size_t>(got)) != got) {
                return;
            }
        }
    }
}
}  // namespace

int main(int argc, char **argv) {
    if (argc < 4 || argc > 6) {
        fprintf(stderr, "usage: pass_request PORT CODE STEPID [COMMAND [TASKID]]\n");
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
    std::vector<char> request;
    putInt(request, RouteFlag::make(ZQ_ROUTE_API, ZQ_ROUTE_STARTD, code));
    putInt(request, 210);
    putString(request, step);
    if (!sendRecord(fd, request)) {
        perror("write");
        return 1;
    }
    if (argc == 4) {
        // Nothing more is sent: whoever holds the connection sees its end.
        shutdown(fd, SHUT_WR);
        relay(fd, false);
        return 0;
    }
    if (!copyIntRecord(fd)) return 0;
    std::vector<char> order;
    if (code != 130) putInt(order, static_cast<uint32_t>(argc == 6 ? atoi(argv[5]) : -1));
    putString(order, argv[4]);
    if (!sendRecord(fd, order)) return 1;
    relay(fd, true);
    return 0;
}
