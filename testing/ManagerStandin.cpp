#include "testing/ManagerStandin.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "runtime/model/Types.h"
#include "runtime/net/Connection.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/net/Socket.h"
#include "runtime/net/Transport.h"
#include "runtime/net/TransportGuard.h"

namespace standin {
namespace {
std::mutex eventLock;

void serveConnection(int fd, std::string role, Answer answer, std::string events) {
    // Bounded reads: a peer that stops in the middle of a request holds
    // this thread for a limited time only.
    Socket::setTimeouts(fd, 10000, 10000);
    // Answers go out at once, as the daemons' own accepted connections
    // send them: a peer with several requests out is not held up by Nagle.
    Socket::setNoDelay(fd);
    // With machine authentication installed, a peer is served only once it
    // has proved its machine, as the daemons serve it.
    std::shared_ptr<TransportGuard> guard = Connection::guard();
    std::unique_ptr<Transport> transport =
        guard ? guard->accepted(fd) : std::make_unique<SocketTransport>(fd);
    if (!transport || !transport->establish()) return;
    ConnectionStream c(std::move(transport));
    uint32_t word = 0;
    int version = 0;
    while (Connection::readHeader(c, word, version)) {
        int number = RouteFlag::number(word);
        record(events, role + " " + std::to_string(number));
        bool keep = answer ? answer(c, number) : readToEnd(c);
        if (!keep || !c.usable()) break;
    }
}

// Accepts until the listening socket is shut down (or until the process
// ends when it never is).
void acceptLoop(int listenFd, std::string role, Answer answer, std::string events) {
    for (;;) {
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINVAL) return;  // shut down
            continue;
        }
        std::thread(serveConnection, fd, role, answer, events).detach();
    }
}
}  // namespace

void record(const std::string &path, const std::string &line) {
    // The file stays open from one record to the next (a stand-in records
    // every request it takes); one removed meanwhile is made anew. Never
    // destroyed: detached connection threads record until the end.
    struct EventFile {
        std::string path;
        int fd = -1;
    };
    static EventFile &file = *new EventFile;
    std::lock_guard<std::mutex> guard(eventLock);
    struct stat st;
    if (file.fd >= 0 && (file.path != path || fstat(file.fd, &st) != 0 || st.st_nlink == 0)) {
        close(file.fd);
        file.fd = -1;
    }
    if (file.fd < 0) {
        file.fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        file.path = path;
        if (file.fd < 0) return;
    }
    std::string text = line + "\n";
    ssize_t ignored = write(file.fd, text.data(), text.size());
    (void)ignored;
}

int serve(const std::string &address, const std::vector<Listener> &listeners,
          const std::string &eventsPath) {
    // Every listener is open before any accepts, so a failure leaves no
    // thread running.
    std::vector<int> fds;
    for (const Listener &l : listeners) {
        int fd = Socket::listenInet(address.c_str(), l.port, SOCK_STREAM);
        if (fd < 0) {
            record(eventsPath, "listen failed " + l.role);
            return 1;
        }
        fds.push_back(fd);
    }
    std::vector<std::thread> threads;
    for (size_t i = 0; i < listeners.size(); ++i)
        threads.emplace_back(acceptLoop, fds[i], listeners[i].role, listeners[i].answer,
                             eventsPath);
    record(eventsPath, "ready");
    for (std::thread &t : threads) t.join();
    return 0;
}

BackgroundListener::BackgroundListener(const std::string &address, const Listener &listener,
                                       const std::string &eventsPath)
    : fd_(Socket::listenInet(address.c_str(), listener.port, SOCK_STREAM)) {
    if (fd_ < 0) return;
    accepter_ = std::thread(acceptLoop, fd_, listener.role, listener.answer, eventsPath);
}

BackgroundListener::~BackgroundListener() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    close(fd_);
}

bool readToEndingInteger(ConnectionStream &c) {
    // Every item of the record is a whole number of XDR words, so the
    // record read word by word ends with the element's type code and 9.
    c.decode();
    int last[2] = {0, 0};
    long words = 0;
    int word = 0;
    while (c.route(word)) {
        last[0] = last[1];
        last[1] = word;
        ++words;
    }
    if (!c.usable() || !c.skipRequest()) return false;
    return words >= 2 && last[0] == ZQ_TYPE_INT && last[1] == 9;
}

bool readToEnd(ConnectionStream &c) {
    return c.skipRequest() && c.usable();
}

bool answerInts(ConnectionStream &c, std::initializer_list<int> values) {
    c.encode();
    for (int v : values) {
        if (!c.route(v)) return false;
    }
    return c.endofrecord(1);
}

Answer recordNameAnswer(const std::string &eventsPath) {
    return [eventsPath](ConnectionStream &c, int) {
        string name;
        c.decode();
        if (!c.route(name)) return false;
        record(eventsPath, "name " + std::string(name.c_str()));
        return readToEnd(c);
    };
}

bool localHostNameIsLoopback() {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(Socket::localHostName().c_str(), nullptr, &hints, &found) != 0) return false;
    const auto *a = reinterpret_cast<const sockaddr_in *>(found->ai_addr);
    bool loopback = ntohl(a->sin_addr.s_addr) == INADDR_LOOPBACK;
    freeaddrinfo(found);
    return loopback;
}

bool parseNumber(const std::string &text, int &value) {
    if (text.empty()) return false;
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(text.c_str(), &end, 0);
    while (end && (*end == '\n' || *end == ' ')) ++end;
    if (errno != 0 || !end || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
    value = static_cast<int>(v);
    return true;
}

std::unique_ptr<ConnectionStream> connectFrom(const char *localAddress, const char *host, int port,
                                              int *error) {
    int fd = Socket::connectInet(host, port, SOCK_STREAM, 5000, localAddress);
    if (error) *error = fd < 0 ? fd : 0;
    if (fd < 0) return nullptr;
    Socket::setTimeouts(fd, 10000, 10000);
    std::shared_ptr<TransportGuard> guard = Connection::guard();
    std::unique_ptr<Transport> transport =
        guard ? guard->connected(fd, host) : std::make_unique<SocketTransport>(fd);
    if (!transport || !transport->establish()) {
        if (error) *error = -EACCES;
        return nullptr;
    }
    return std::make_unique<ConnectionStream>(std::move(transport));
}

bool sendRequest(ConnectionStream &c, int sourceKind, int targetKind, int number) {
    return Connection::writeHeader(c, RouteFlag::make(sourceKind, targetKind, number), 210) &&
           c.endofrecord(1);
}

}  // namespace standin
