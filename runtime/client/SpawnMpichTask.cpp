#include "runtime/client/SpawnMpichTask.h"
#include "runtime/client/SpawnRecords.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/config/KeywordList.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/net/Connection.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/store/FileDesc.h"

namespace {
constexpr int kSpawnMpichTask = 167;
constexpr int kVersion = 210;
constexpr int kCommError = -2;
constexpr uint32_t kLastFragment = 0x80000000u;

// The records are written and read here byte for byte rather than through
// a buffered stream: once the starter has answered, the bytes that follow
// belong to the task, and none may be left behind in a buffer.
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

bool writeRecord(int fd, const std::vector<char> &body) {
    std::vector<char> record;
    putInt(record, kLastFragment | static_cast<uint32_t>(body.size()));
    record.insert(record.end(), body.begin(), body.end());
    size_t done = 0;
    while (done < record.size()) {
        const ssize_t n = send(fd, record.data() + done, record.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The configured port; in a step's task, where no configuration need be
// read, the one the starter put in the task's environment.
int startdPort() {
    ZqCluster *cluster = ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
    if (cluster) return static_cast<int>(cluster->intValue(Kw::STARTD_STREAM_PORT));
    const char *given = secure_getenv("TARV_STARTD_PORT");
    const int port = given ? atoi(given) : 0;
    return port > 0 && port < 65536 ? port : 9611;
}

int connectTo(const char *host) {
    int error = 0;
    std::unique_ptr<ConnectionStream> c =
        Connection::open(host, startdPort(), SOCK_STREAM, &error);
    if (!c) return -1;
    // The descriptor outlives the stream, which has read nothing.
    return fcntl(c->get_fd(), F_DUPFD_CLOEXEC, 3);
}
}  // namespace

extern "C" int zq_spawn_mpich_task(const char *host, const char *stepId, const char *command,
                                   int forward) {
    if (!host || !stepId || !command) return kCommError;
    FileDesc connection(connectTo(host));
    if (!connection.isOpen()) return kCommError;
    std::vector<char> request;
    putInt(request, RouteFlag::make(ZQ_ROUTE_API, ZQ_ROUTE_STARTD, kSpawnMpichTask));
    putInt(request, kVersion);
    putString(request, stepId);
    int first = 0;
    if (!writeRecord(connection.fd(), request) ||
        !SpawnRecords::readIntRecord(connection.fd(), first))
        return kCommError;
    // Anything but the starter's opening word is the daemon's refusal.
    if (first != 0 && first != 1) return first;
    std::vector<char> order;
    if (first == 1) putInt(order, static_cast<uint32_t>(getpid()));
    putString(order, command);
    putInt(order, forward ? 1 : 0);
    int answer = 0;
    if (!writeRecord(connection.fd(), order) ||
        !SpawnRecords::readIntRecord(connection.fd(), answer))
        return kCommError;
    if (answer != 0) return answer;
    // The task may stay silent for long: its output is read without a limit.
    timeval none{};
    setsockopt(connection.fd(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    setsockopt(connection.fd(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    return connection.detach_fd();
}

extern "C" void zq_spawn_mpich_error(const char *text) {
    if (text) fputs(text, stderr);
}
