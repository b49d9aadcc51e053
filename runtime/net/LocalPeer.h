// Unix-domain connections whose peer process is identified by its
// SO_PEERCRED: the accepting transport reads it once the connection is
// made, and a rule may limit who is let in (the execution daemon and its
// starters accept only root or the administrator).
#pragma once

#include <sys/socket.h>

#include "runtime/net/PeerIdentity.h"
#include "runtime/net/Transport.h"

enum class LocalPeerRule {
    Any,         // every local process, identified
    Privileged,  // root or the administrator (TARV_ADMIN) only
};

namespace LocalPeer {
// The peer process of a connected Unix-domain socket; 0, or -errno.
int credentials(int fd, ucred &out);
// Whether a process of that user may pass the rule.
bool allowed(uid_t uid, LocalPeerRule rule);
// The identity of a local peer: its ids and the user name of its uid.
PeerIdentity identityOf(const ucred &peer);
// Checks the peer of fd against the rule, logging a refusal; 1 allowed,
// with the peer's credentials in *peer when given.
int check(int fd, LocalPeerRule rule, const char *side, ucred *peer = nullptr);
// Whether the process that listens on the Unix datagram socket at path may
// pass the rule, judged by the owner of the socket file (a datagram
// socket has no SO_PEERCRED): only the user that bound it, or root, can
// own it. Logs a refusal; 1 allowed.
int checkSocketOwner(const char *path, LocalPeerRule rule, const char *side);
// Makes sure the directory that holds the sockets is private: created
// with mode 0700 when missing; an existing one is used only when it is a
// real directory (no link) owned by the effective user that neither group
// nor others may write, and its mode is never changed. A refusal is
// logged. 0, or -errno.
int preparePrivateDirectory(const string &dir);
}  // namespace LocalPeer

// An accepted Unix-domain connection: establish() reads the peer's
// credentials and applies the rule.
class LocalPeerTransport : public SocketTransport {
  public:
    LocalPeerTransport(int fd, LocalPeerRule rule) : SocketTransport(fd), rule_(rule) {}
    int establish() override;
    const PeerIdentity *peerIdentity() const override { return &identity_; }

  private:
    LocalPeerRule rule_;
    PeerIdentity identity_;
};

// A datagram received on a Unix-domain socket with SO_PASSCRED: the
// kernel's SCM_CREDENTIALS tell the sending process, which must pass the
// rule; a datagram without them is refused.
class LocalDatagramTransport : public DatagramTransport {
  public:
    LocalDatagramTransport(int fd, bool ownsFd, LocalPeerRule rule)
        : DatagramTransport(fd, ownsFd), rule_(rule) {}

  protected:
    long receiveOne(char *buf, size_t n, sockaddr_storage &from, socklen_t &fromLen) override;
    int admit() override;

  private:
    LocalPeerRule rule_;
    bool hasCredentials_ = false;
    ucred sender_{};
};
