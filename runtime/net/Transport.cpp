/*
 * Moves a connection's bytes over stream and datagram sockets. A stream call by a thread with
 * something to give up first tries without waiting, and gives it up through PeerWait before it
 * blocks. An armed request deadline starts with the first bytes a stream read gets and from then
 * on bounds that stream's transfers. Datagrams pass through two buffers instead: receive() fills
 * the one read() empties, and write() fills the one flush() seals, if a guard is set, and sends as
 * a single message.
 */
#include "runtime/net/Transport.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runtime/base/Log.h"
#include "runtime/net/DatagramGuard.h"
#include "runtime/net/SemaphoreConfig.h"
#include "runtime/net/Socket.h"
#include "runtime/sync/Thread.h"

SocketTransport::SocketTransport(int fd) : fd_(fd) {}

SocketTransport::~SocketTransport() {
    if (fd_ >= 0) close(fd_);
}

// Also stops a deadline still running for the previous request, so the idle time before the next
// request arrives is not charged to it.
void Transport::armRequestDeadline(int ms) {
    deadlineMs_ = ms;
    deadlineRunning_ = false;
}

void Transport::noteArrival() {
    // Later bytes do not move the deadline: with 5000 ms armed, a peer that sends one byte a
    // second still runs out 5 s after its first.
    if (deadlineMs_ <= 0 || deadlineRunning_) return;
    deadlineRunning_ = true;
    deadline_ = Clock::now() + std::chrono::milliseconds(deadlineMs_);
}

bool Transport::requestDeadlinePassed() const {
    return deadlineRunning_ && Clock::now() >= deadline_;
}

bool Transport::withinDeadline() const {
    if (!requestDeadlinePassed()) return true;
    errno = ETIMEDOUT;
    return false;
}

namespace {
// What a thread gives up while it waits for a peer: the global thread
// control for the rest of its transaction, its shared "Configuration" holds
// until the wait ends.
class PeerWait {
  public:
    // The member config_ is constructed before this body runs, so the shared holds go first and
    // the control second. No destructor takes the control back.
    PeerWait() { Thread::loseControl(); }

  private:
    ConfigSharedRelease config_{"Transport: waiting for the peer"};
};
}  // namespace

bool Transport::mustYield() const {
    return deadlineRunning_ || Thread::holdsControl() || SemaphoreConfig::sharedHolds() > 0;
}

int Transport::timeoutMs(int fd, int option) {
    int &cached = option == SO_SNDTIMEO ? sendTimeoutMs_ : receiveTimeoutMs_;
    // The unread mark is -2 because -1 already means "no time-out"; a socket without one is thus
    // asked only once too. A time-out changed on the socket after that is not noticed.
    if (cached == kTimeoutUnread) cached = socketTimeoutMs(fd, option);
    return cached;
}

int Transport::waitForPeer(int fd, short events, int timeoutMs) {
    // Spans every round of the loop, so an interrupted poll does not take the "Configuration"
    // holds back in between.
    PeerWait wait;
    for (;;) {
        if (!withinDeadline()) return 0;
        int limit = timeoutMs;
        bool byDeadline = false;
        if (deadlineRunning_) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
            // The cast cuts towards zero: with 0.4 ms left it gives 0, and poll would return at
            // once, round after round, until the deadline. Waiting at least 1 ms avoids that spin.
            long ms = std::max<long>(1, static_cast<long>(left.count()));
            // With 3000 ms left and a limit of 10000, or no limit at all, the poll lasts 3000 ms
            // and its expiry is the deadline's, not the socket's.
            if (limit < 0 || ms < limit) {
                limit = static_cast<int>(ms);
                byDeadline = true;
            }
        }
        pollfd p{fd, events, 0};
        int ready = poll(&p, 1, limit);
        // An error or a hang-up also counts as ready; the caller's next recv or send then reports
        // it.
        if (ready > 0) return 1;
        if (ready < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (byDeadline) continue;  // the check above finds it passed
        errno = ETIMEDOUT;
        return 0;
    }
}

int socketTimeoutMs(int fd, int option) {
    timeval tv{};
    socklen_t len = sizeof tv;
    if (getsockopt(fd, SOL_SOCKET, option, &tv, &len) < 0) return -1;
    // 1 s and 500000 us give 1500. A zero timeval means the socket has no time-out and becomes -1,
    // which poll takes as no limit.
    long ms = tv.tv_sec * 1000L + tv.tv_usec / 1000;
    return ms > 0 ? static_cast<int>(ms) : -1;
}

// A thread with something to give up (see mustYield) first tries without
// waiting. When it would wait, it waits having given those up: in poll,
// bounded by the deadline, while a request's deadline runs; else in the
// call itself, bounded by the socket's own time-out. A thread with nothing
// to give up waits in the call at once.
long SocketTransport::read(void *buf, long n) {
    const size_t want = static_cast<size_t>(n);
    for (;;) {
        if (!withinDeadline()) return -1;
        // Asked again in each round, since a wait in the round before may have given the control
        // up for good.
        const bool yields = mustYield();
        ssize_t got = ::recv(fd_, buf, want, yields ? MSG_DONTWAIT : 0);
        if (got < 0 && errno == EINTR) continue;
        // Without yields the call was a blocking one, so EAGAIN there is the socket's own time-out
        // and goes back to the caller as -1.
        if (got < 0 && yields && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (deadlineRunning()) {
                if (waitForPeer(fd_, POLLIN, timeoutMs(fd_, SO_RCVTIMEO)) <= 0) return -1;
                continue;
            }
            PeerWait wait;
            do {
                got = ::recv(fd_, buf, want, 0);
            } while (got < 0 && errno == EINTR);
        } else if (got < 0 && errno == ENOTSOCK) {
            // recv() works on sockets only, so other descriptors fall back to read(). That call
            // has no MSG_DONTWAIT to try first, so everything is given up beforehand.
            PeerWait wait;  // a pipe may wait as well
            do {
                got = ::read(fd_, buf, want);
            } while (got < 0 && errno == EINTR);
        }
        if (got > 0) noteArrival();
        return got;
    }
}

long SocketTransport::write(const void *buf, long n) {
    const char *p = static_cast<const char *>(buf);
    long done = 0;
    while (done < n) {
        if (!withinDeadline()) return -1;
        const size_t left = static_cast<size_t>(n - done);
        const bool yields = mustYield();
        // send() keeps a peer that went away from raising SIGPIPE here.
        ssize_t put = ::send(fd_, p + done, left, MSG_NOSIGNAL | (yields ? MSG_DONTWAIT : 0));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && yields && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (deadlineRunning()) {
                if (waitForPeer(fd_, POLLOUT, timeoutMs(fd_, SO_SNDTIMEO)) <= 0) return -1;
                continue;
            }
            PeerWait wait;
            do {
                put = ::send(fd_, p + done, left, MSG_NOSIGNAL);
            } while (put < 0 && errno == EINTR);
        } else if (put < 0 && errno == ENOTSOCK) {
            PeerWait wait;
            do {
                put = ::write(fd_, p + done, left);
            } while (put < 0 && errno == EINTR);
        }
        // Bytes sent in earlier rounds are not reported: after -1 the caller cannot tell how much
        // of buf went out, so it cannot resume the write.
        if (put <= 0) return -1;
        // A short send goes round again: if 3000 of 8000 bytes were taken, the next try sends 5000
        // from p + 3000.
        done += put;
    }
    return done;
}

void SocketTransport::shutdown() {
    // The descriptor stays open until the destructor, so its number cannot be reused under a
    // thread still in read().
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

string SocketTransport::peerHost() const {
    if (acceptedLength_ > 0)
        return Socket::hostNameOf(reinterpret_cast<const sockaddr *>(&accepted_), acceptedLength_);
    return Socket::peerHostName(fd_);
}

void SocketTransport::acceptedFrom(const sockaddr *address, socklen_t length) {
    if (!address || length == 0 || length > sizeof accepted_) return;
    if (address->sa_family != AF_INET && address->sa_family != AF_INET6) return;
    std::memcpy(&accepted_, address, length);
    acceptedLength_ = length;
}

DatagramTransport::DatagramTransport(int fd, bool ownsFd) : fd_(fd), ownsFd_(ownsFd) {}

DatagramTransport::~DatagramTransport() {
    if (ownsFd_ && fd_ >= 0) close(fd_);
}

long DatagramTransport::read(void *buf, long n) {
    size_t left = in_.size() - inPos_;
    // An emptied datagram reads as end of input; the next one comes only through receive().
    if (left == 0) return 0;
    size_t take = std::min(left, static_cast<size_t>(n));
    std::memcpy(buf, in_.data() + inPos_, take);
    inPos_ += take;
    return static_cast<long>(take);
}

long DatagramTransport::write(const void *buf, long n) {
    // All or nothing: with 65000 bytes collected, 600 more would pass 65507 and are refused, while
    // the 65000 stay.
    if (static_cast<long>(out_.size()) + n > kMaxDatagram) return -1;
    const char *p = static_cast<const char *>(buf);
    out_.insert(out_.end(), p, p + n);
    return n;
}

int DatagramTransport::flush() {
    if (out_.empty()) return 1;
    std::vector<char> sealed;
    if (guard_) {
        string why;
        // The size is checked again after sealing, because a payload that write() accepted near
        // the limit can be too large once sealed.
        if (guard_->seal(out_, sealed, why) < 0 ||
            static_cast<long>(sealed.size()) > kMaxDatagram) {
            dprintfx(D::ALWAYS, "%s: A datagram cannot be sent signed: %s.\n", programName(),
                     why.empty() ? "it is too large" : why.c_str());
            out_.clear();
            return 0;
        }
    }
    const std::vector<char> &wire = guard_ ? sealed : out_;
    ssize_t sent;
    do {
        sent = destLen_ ? ::sendto(fd_, wire.data(), wire.size(), MSG_NOSIGNAL,
                                   reinterpret_cast<sockaddr *>(&dest_), destLen_)
                        : ::send(fd_, wire.data(), wire.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    // Compared before out_ is cleared: without a guard, wire is out_ itself and its size would
    // already be 0. The message is dropped even when the send failed, so the next one starts
    // empty.
    bool whole = sent == static_cast<ssize_t>(wire.size());
    out_.clear();
    return whole ? 1 : 0;
}

void DatagramTransport::shutdown() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

int DatagramTransport::receive() {
    in_.assign(kMaxDatagram + 1, 0);
    inPos_ = 0;
    // Forgets the previous sender first, so a failed receive cannot leave an earlier datagram's
    // proved identity in place.
    identity_ = PeerIdentity();
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    long got = receiveOne(in_.data(), in_.size(), from, fromLen);
    if (got < 0) {
        in_.clear();
        return static_cast<int>(got);
    }
    in_.resize(static_cast<size_t>(got));
    // Set before admit(), which names the sender in its log line when it refuses the datagram.
    peerHost_ = Socket::hostNameOf(reinterpret_cast<sockaddr *>(&from), fromLen);
    int rc = admit();
    if (rc < 0) in_.clear();
    return rc;
}

long DatagramTransport::receiveOne(char *buf, size_t n, sockaddr_storage &from,
                                   socklen_t &fromLen) {
    ssize_t got;
    do {
        got = ::recvfrom(fd_, buf, n, 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
    } while (got < 0 && errno == EINTR);
    return got < 0 ? -errno : got;
}

int DatagramTransport::admit() {
    if (!guard_) return 0;
    std::vector<char> payload;
    string why;
    if (guard_->open(in_.data(), in_.size(), payload, identity_, why) < 0) {
        dprintfx(D::ALWAYS, "%s: Dropped a datagram from %s: %s.\n", programName(),
                 peerHost_.empty() ? "?" : peerHost_.c_str(), why.c_str());
        identity_ = PeerIdentity();
        return -EBADMSG;
    }
    // From here read() serves the opened payload instead of the sealed bytes; inPos_ is still 0
    // from receive().
    in_.swap(payload);
    peerHost_ = identity_.machine;
    return 0;
}

void DatagramTransport::setDestination(const sockaddr *addr, socklen_t len) {
    if (len > sizeof dest_) return;
    std::memcpy(&dest_, addr, len);
    destLen_ = len;
}

void DatagramTransport::setGuard(std::shared_ptr<DatagramGuard> guard) {
    guard_ = std::move(guard);
}
