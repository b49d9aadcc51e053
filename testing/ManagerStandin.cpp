#include "testing/ManagerStandin.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "runtime/net/Connection.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/net/Socket.h"
#include "runtime/net/Transport.h"

namespace standin {
namespace {
std::mutex eventLock;

void record(const std::string &path, const std::string &line) {
    std::lock_guard<std::mutex> guard(eventLock);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string text = line + "\n";
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
    close(fd);
}

void serveConnection(int fd, std::string role, std::string events) {
    Socket::setTimeouts(fd, 10000, 10000);
    ConnectionStream c(std::make_unique<SocketTransport>(fd));
    uint32_t word = 0;
    int version = 0;
    while (Connection::readHeader(c, word, version)) {
        record(events, role + " " + std::to_string(RouteFlag::number(word)));
        if (!c.skipRequest()) break;
    }
}

void acceptLoop(int listenFd, std::string role, std::string events) {
    for (;;) {
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::thread(serveConnection, fd, role, events).detach();
    }
}
}  // namespace

int serve(const std::string &address, const std::vector<Listener> &listeners,
          const std::string &eventsPath) {
    std::vector<std::thread> threads;
    for (const Listener &l : listeners) {
        int fd = Socket::listenInet(address.c_str(), l.port, SOCK_STREAM);
        if (fd < 0) {
            record(eventsPath, "listen failed " + l.role);
            return 1;
        }
        threads.emplace_back(acceptLoop, fd, l.role, eventsPath);
    }
    record(eventsPath, "ready");
    for (std::thread &t : threads) t.join();
    return 0;
}

std::unique_ptr<ConnectionStream> connectFrom(const char *localAddress, const char *host, int port,
                                              int *error) {
    int fd = Socket::connectInet(host, port, SOCK_STREAM, 5000, localAddress);
    if (error) *error = fd < 0 ? fd : 0;
    if (fd < 0) return nullptr;
    Socket::setTimeouts(fd, 10000, 10000);
    return std::make_unique<ConnectionStream>(std::make_unique<SocketTransport>(fd));
}

bool sendRequest(ConnectionStream &c, int sourceKind, int targetKind, int number) {
    return Connection::writeHeader(c, RouteFlag::make(sourceKind, targetKind, number), 210) &&
           c.endofrecord(1);
}

}  // namespace standin
