// The execution daemon's part of a passed connection, from the request to
// the starter holding the connection:
// - RequesterCheck: whether the peer of an accepted loopback connection is
//   a process of the step (the kernel's socket table, then the processes
//   below the step's starter: here the benchmark process, whose child holds
//   the other end), on this machine's whole process table;
// - HandOver: the command word and the descriptor (SCM_RIGHTS) written to a
//   Unix stream socket, timed until the receiving side (a thread playing
//   the starter) holds the descriptor.
// Together with one Unix connect they are the daemon's cost per request.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "runtime/base/String.h"
#include "startd/StepRequester.h"

namespace {
// A loopback connection whose other end a child process holds; the
// accepted end, or -1.
int connectionFromChild(pid_t &child) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &n) != 0)
        return -1;
    child = fork();
    if (child == 0) {
        const int c = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) _exit(1);
        pause();
        _exit(0);
    }
    const int accepted = accept(listener, nullptr, nullptr);
    close(listener);
    return accepted;
}

void RequesterCheck(benchmark::State &state) {
    pid_t child = -1;
    const int fd = connectionFromChild(child);
    if (fd < 0) {
        state.SkipWithError("no loopback connection");
        return;
    }
    string why;
    for (auto _ : state)
        if (!StepRequester::isProcessOfStep(fd, getpid(), getuid(), why)) {
            state.SkipWithError(why.c_str());
            break;
        }
    close(fd);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}
BENCHMARK(RequesterCheck)->Unit(benchmark::kMicrosecond);

void HandOver(benchmark::State &state) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    const int passed = socket(AF_INET, SOCK_STREAM, 0);
    for (auto _ : state) {
        std::thread starter([fd = pair[1]] {
            int word = 0;
            if (read(fd, &word, sizeof word) != sizeof word) return;
            char data[32];
            iovec part{data, sizeof data};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
            msghdr m{};
            m.msg_iov = &part;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            if (recvmsg(fd, &m, 0) == 2) {
                int got = -1;
                memcpy(&got, CMSG_DATA(CMSG_FIRSTHDR(&m)), sizeof got);
                close(got);
            }
        });
        const int code = 167;
        char zeros[2] = {0, 0};
        iovec part{zeros, sizeof zeros};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr m{};
        m.msg_iov = &part;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = CMSG_LEN(sizeof(int));
        cmsghdr *c = CMSG_FIRSTHDR(&m);
        c->cmsg_len = CMSG_LEN(sizeof(int));
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        memcpy(CMSG_DATA(c), &passed, sizeof passed);
        if (write(pair[0], &code, sizeof code) != sizeof code || sendmsg(pair[0], &m, 0) != 2)
            state.SkipWithError("hand-over failed");
        starter.join();
    }
    close(passed);
    close(pair[0]);
    close(pair[1]);
}
BENCHMARK(HandOver)->Unit(benchmark::kMicrosecond);
}  // namespace

BENCHMARK_MAIN();
