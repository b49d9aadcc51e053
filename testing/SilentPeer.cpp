/*
 * Listens on a port and accepts connections without ever reading from them; in Trickling mode a
 * second thread also feeds each one a reply that stays unfinished. The two threads share the
 * connection list under lock_ and leave their loops once stop_ is set.
 */
#include "testing/SilentPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace standin {
SilentPeer::SilentPeer(const std::string &address, int port, Mode mode) : mode_(mode) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Each failure in here leaves fd_ at -1 and starts no thread, which listening() reports.
    if (fd < 0) return;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 512) != 0) {
        close(fd);
        return;
    }
    // Set before the thread starts, since acceptLoop polls it.
    fd_ = fd;
    accepter_ = std::thread([this] { acceptLoop(); });
    if (mode_ == Trickling) trickler_ = std::thread([this] { trickle(); });
}

SilentPeer::~SilentPeer() {
    // The order matters: the threads are told to stop and joined before descriptors are closed, so
    // neither can use a closed one, and the list can then be read without the lock.
    stop_ = true;
    if (accepter_.joinable()) accepter_.join();
    if (trickler_.joinable()) trickler_.join();
    if (fd_ >= 0) close(fd_);
    for (int c : connections_) close(c);
}

void SilentPeer::acceptLoop() {
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms limit lets the loop notice stop_ when nobody connects.
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // A small receive buffer, so that a sender that writes much blocks.
        int small = 4096;
        setsockopt(c, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        std::lock_guard<std::mutex> guard(lock_);
        connections_.push_back(c);
        ++accepted_;
    }
}

void SilentPeer::trickle() {
    // A record mark announcing a long last fragment, then its bytes one by
    // one: a reader waits for the rest and never has a whole reply.
    static const unsigned char mark[] = {0x80, 0x00, 0x10, 0x00};
    std::vector<size_t> sent;
    while (!stop_) {
        usleep(200000);
        std::lock_guard<std::mutex> guard(lock_);
        // New connections start at 0 bytes sent. Entries are not removed while the thread runs, so
        // an index keeps meaning the same connection.
        sent.resize(connections_.size(), 0);
        for (size_t i = 0; i < connections_.size(); ++i) {
            const char byte = sent[i] < sizeof mark ? static_cast<char>(mark[sent[i]]) : 0;
            // Only a byte that went out is counted; when the buffer is full, the same byte is
            // tried again next round.
            if (send(connections_[i], &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) ++sent[i];
        }
    }
}
}  // namespace standin
