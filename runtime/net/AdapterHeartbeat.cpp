/*
 * Encodes and decodes the adapter heartbeat map on a stream, and sends single heartbeats as UDP
 * datagrams. The two halves share no state: route works on its own object, while send builds one
 * marker, seals it when a guard is set, and sends it through a socket it opens and closes itself.
 */
#include "runtime/net/AdapterHeartbeat.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "runtime/net/DatagramGuard.h"
#include "runtime/stream/ZqStream.h"

int ZqAdapterHeartbeat::route(ZqStream &s) {
    int n = static_cast<int>(pairs.size());
    if (!s.route(port) || !s.route(interval) || !s.route(n)) return 0;
    if (s.decoding()) {
        // Port and interval are already replaced here, so a read that fails at the third of five
        // pairs leaves them new and two pairs in the list.
        pairs.clear();
        for (int i = 0; i < n; ++i) {
            string a, b;
            if (!s.route(a) || !s.route(b)) return 0;
            pairs.emplace_back(a.c_str(), b.c_str());
        }
        return 1;
    }
    for (auto &[theirs, own] : pairs) {
        string a(theirs.c_str()), b(own.c_str());
        if (!s.route(a) || !s.route(b)) return 0;
    }
    return 1;
}

namespace HeartbeatDatagram {
namespace {
bool ipv4(const std::string &text, int port, sockaddr_in &out) {
    out = {};
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, text.c_str(), &out.sin_addr) == 1;
}

int failed(string &why, const std::string &what) {
    why = string((what + ": " + std::strerror(errno)).c_str());
    return -1;
}
}  // namespace

int send(const std::string &from, const std::string &to, int port, string &why) {
    sockaddr_in source{}, target{};
    // The source port is 0, so bind lets the system pick one. Both addresses must be dotted IPv4
    // text, as inet_pton resolves no host names.
    if (!ipv4(from, 0, source) || !ipv4(to, port, target) || port <= 0 || port > 65535) {
        why = string(("no IPv4 pair " + from + " to " + to + ":" + std::to_string(port)).c_str());
        return -1;
    }
    std::vector<char> wire(kMarker, kMarker + kMarkerLength);
    if (std::shared_ptr<DatagramGuard> guard = Connection::datagramGuard()) {
        // The guard writes its result into wire, so the plain marker is kept apart as its input.
        const std::vector<char> payload = wire;
        if (guard->seal(payload, wire, why) != 0) return -1;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return failed(why, "socket");
    // The source address names the interface the beat is for.
    if (bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0) {
        // The error text is taken before close, which may change errno.
        const int rc = failed(why, "bind to " + from);
        close(fd);
        return rc;
    }
    const ssize_t sent = sendto(fd, wire.data(), wire.size(), 0,
                                reinterpret_cast<sockaddr *>(&target), sizeof target);
    const int rc = sent == static_cast<ssize_t>(wire.size()) ? 0 : failed(why, "send to " + to);
    close(fd);
    return rc;
}
}  // namespace HeartbeatDatagram
