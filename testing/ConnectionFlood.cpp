#include "testing/ConnectionFlood.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "runtime/net/RouteFlag.h"

namespace standin {
namespace {
constexpr int kVersion = 210;

void putWord(std::string &out, uint32_t word) {
    const uint32_t net = htonl(word);
    out.append(reinterpret_cast<const char *>(&net), 4);
}

// A record of the header and body, announced with its true length or
// with the given one.
std::string record(int number, const std::string &body, int64_t announced = -1) {
    std::string payload;
    putWord(payload, RouteFlag::make(ZQ_ROUTE_SCHEDD, ZQ_ROUTE_STARTD, number));
    putWord(payload, kVersion);
    payload += body;
    std::string out;
    putWord(out, announced >= 0 ? static_cast<uint32_t>(announced)
                                : 0x80000000u | static_cast<uint32_t>(payload.size()));
    return out + payload;
}

// The bodies of the requests: a string, counts and a 64-bit size that
// announce far more than follows.
std::vector<std::string> requests(int number) {
    std::string text;
    putWord(text, 13);
    text += "localhost.1.0";
    text.append(3, '\0');
    std::string huge;
    putWord(huge, 0xffffffffu);
    huge += "abcd";
    std::string wide;
    putWord(wide, 0x80000000u);
    putWord(wide, 0);
    putWord(wide, 0x7fffffffu);
    return {
        record(number, text),                         // whole, trickled
        record(number, text).substr(0, 14),           // cut inside the body
        record(number, huge),                         // a string of 2^32 - 1
        record(number, wide),                         // 2^63 as a size
        record(number, text, 0x7fffffff),             // a fragment of 2^31 - 1
        record(number, text).substr(0, 3),            // cut inside the mark
    };
}

int connectTcp(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int connectUnix(const std::string &path) {
    sockaddr_un a{};
    if (path.size() >= sizeof a.sun_path) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
}  // namespace

ConnectionFlood::~ConnectionFlood() {
    stop_ = true;
    if (trickler_.joinable()) trickler_.join();
    for (int fd : fds_) close(fd);
}

int ConnectionFlood::open(int port, const std::string &unixPath, int number, int count) {
    const std::vector<std::string> bodies = requests(number);
    int opened = 0;
    for (int i = 0; i < count; ++i) {
        for (int onUnix = 0; onUnix < (unixPath.empty() ? 1 : 2); ++onUnix) {
            // An idle connection, then one of each request.
            for (size_t kind = 0; kind <= bodies.size(); ++kind) {
                int fd = onUnix ? connectUnix(unixPath) : connectTcp(port);
                if (fd < 0) continue;
                fds_.push_back(fd);
                ++opened;
                if (kind == 0) continue;
                const std::string &bytes = bodies[kind - 1];
                if (kind == 1) {
                    // Trickled: one byte now, the rest by the trickler.
                    fcntl(fd, F_SETFL, O_NONBLOCK);
                    slow_.push_back(Slow{fd, bytes});
                    continue;
                }
                if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
                    // The daemon may have closed it already: it stays counted.
                }
            }
        }
    }
    return opened;
}

void ConnectionFlood::startTrickling() {
    if (!slow_.empty() && !trickler_.joinable()) trickler_ = std::thread([this] { trickle(); });
}

void ConnectionFlood::trickle() {
    for (size_t at = 0; !stop_; ++at) {
        for (const Slow &s : slow_)
            send(s.fd, s.bytes.data() + at % s.bytes.size(), 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        for (int i = 0; i < 10 && !stop_; ++i) usleep(20000);
    }
}

}  // namespace standin
