/*
 * Decides which local process may talk to this one over Unix-domain sockets, and refuses
 * directories that other users could tamper with. Stream connections are judged once, in
 * establish(), by the credentials the kernel holds for the peer. Datagrams are judged one by one:
 * receiveOne() stores the sender's credentials and admit() then applies the rule to them, so the
 * two must run in that order for the same datagram. Both paths share allowed() for the decision
 * and identityOf() for the identity they record.
 */
#include "runtime/net/LocalPeer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/base/Log.h"
#include "runtime/net/Socket.h"
#include "runtime/security/Administrator.h"
#include "runtime/security/UserDatabase.h"

namespace LocalPeer {

int credentials(int fd, ucred &out) {
    socklen_t len = sizeof out;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &out, &len) < 0) return -errno;
    // A result of another size would leave out partly filled, so it counts as a protocol error and
    // not as an identity.
    if (len != sizeof out) return -EPROTO;
    return 0;
}

bool allowed(uid_t uid, LocalPeerRule rule) {
    if (rule == LocalPeerRule::Any) return true;
    if (uid == 0) return true;
    // While ZelkorUid holds -1 cast to uid_t, only root passes the privileged rule; without the
    // first test a peer with that same uid value would match.
    return ZelkorUid != static_cast<uid_t>(-1) && uid == ZelkorUid;
}

PeerIdentity identityOf(const ucred &peer) {
    PeerIdentity id;
    id.source = PeerIdentity::Source::LocalProcess;
    id.uid = peer.uid;
    id.gid = peer.gid;
    id.pid = peer.pid;
    id.machine = Socket::localHostName();
    UserEntry user;
    // A failed look-up is no error: userName keeps its default and the peer is still identified by
    // its uid, gid and pid.
    if (lookUpUserById(peer.uid, user) == 0) id.userName = user.name;
    return id;
}

int check(int fd, LocalPeerRule rule, const char *side, ucred *out) {
    ucred peer{};
    int rc = credentials(fd, peer);
    if (rc < 0) {
        dprintfx(D::ALWAYS, "%s: Cannot read the credentials of the %s on fd %d: %s.\n",
                 programName(), side, fd, strerror(-rc));
        return 0;
    }
    // Filled in before the rule is applied, so a caller also gets the credentials of a refused
    // peer, but nothing when they could not be read.
    if (out) *out = peer;
    if (allowed(peer.uid, rule)) return 1;
    dprintfx(D::ALWAYS,
             "%s: Refused the %s (pid %d, uid %d): only root or the administrator may connect.\n",
             programName(), side, static_cast<int>(peer.pid), static_cast<int>(peer.uid));
    return 0;
}

int checkSocketOwner(const char *path, LocalPeerRule rule, const char *side) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link to a socket fails the S_ISSOCK test and is
    // refused, whoever owns its target.
    if (lstat(path, &st) < 0 || !S_ISSOCK(st.st_mode)) {
        dprintfx(D::ALWAYS, "%s: %s is not the socket of a %s.\n", programName(), path, side);
        return 0;
    }
    if (allowed(st.st_uid, rule)) return 1;
    dprintfx(D::ALWAYS,
             "%s: Refused the %s at %s (owned by uid %d): only root or the administrator may "
             "listen there.\n",
             programName(), side, path, static_cast<int>(st.st_uid));
    return 0;
}

namespace {
// Why the directory open on fd is not private; empty when it is.
string whyNotPrivate(int fd) {
    struct stat st {};
    if (fstat(fd, &st) < 0) return string::format("it cannot be examined: %s", strerror(errno));
    if (st.st_uid != geteuid())
        return string::format("it is owned by uid %d, not by uid %d", static_cast<int>(st.st_uid),
                              static_cast<int>(geteuid()));
    // Read access for others is accepted, write access is not: mode 0755 passes, 0775 is refused
    // for its group write bit.
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return string::format("group or others may write to it (mode %04o)",
                              static_cast<unsigned>(st.st_mode & 07777));
    return string();
}
}  // namespace

int preparePrivateDirectory(const string &dir) {
    if (dir.empty()) return -EINVAL;
    bool made = mkdir(dir.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) {
        // errno is saved first, since the logging calls may change it.
        int rc = -errno;
        dprintfx(D::ALWAYS, "%s: Cannot create the socket directory %s: %s.\n", programName(),
                 dir.c_str(), strerror(-rc));
        return rc;
    }
    // The checks that follow use this descriptor and not the path, so they judge the directory
    // that was opened even if the name is changed meanwhile. O_NOFOLLOW covers only the last
    // component of the path.
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int rc = -errno;
        dprintfx(D::ALWAYS, "%s: The socket directory %s is refused: %s.\n", programName(),
                 dir.c_str(),
                 rc == -ELOOP || rc == -ENOTDIR ? "it is a link or not a directory"
                                                : strerror(-rc));
        return rc;
    }
    int rc = 0;
    // Only a directory made here gets its mode set (the umask may have
    // narrowed it); one that was there is used as it is or refused.
    if (made && fchmod(fd, 0700) < 0) rc = -errno;
    // A directory made here goes through the same checks as an existing one, unless fchmod already
    // failed and supplies the reason.
    string why = rc < 0 ? string(strerror(-rc)) : whyNotPrivate(fd);
    if (rc == 0 && !why.empty()) rc = -EPERM;
    if (rc < 0)
        dprintfx(D::ALWAYS, "%s: The socket directory %s is refused: %s.\n", programName(),
                 dir.c_str(), why.c_str());
    close(fd);
    return rc;
}

}  // namespace LocalPeer

int LocalPeerTransport::establish() {
    ucred peer{};
    if (!LocalPeer::check(fd(), rule_, "local peer", &peer)) return 0;
    // Set only after the rule has passed, so a refused peer leaves identity_ as it was.
    identity_ = LocalPeer::identityOf(peer);
    return 1;
}

long LocalDatagramTransport::receiveOne(char *buf, size_t n, sockaddr_storage &from,
                                        socklen_t &fromLen) {
    iovec iov{buf, n};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = fromLen;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got;
    do {
        got = recvmsg(fd(), &msg, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return -errno;
    fromLen = msg.msg_namelen;
    // Cleared for each datagram, so that one without credentials is not taken for a message from
    // the previous sender.
    hasCredentials_ = false;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
            // Copied bytewise because CMSG_DATA need not be aligned for a ucred; the length test
            // above ensures the whole structure is there.
            std::memcpy(&sender_, CMSG_DATA(c), sizeof sender_);
            hasCredentials_ = true;
        }
    }
    return got;
}

int LocalDatagramTransport::admit() {
    if (!hasCredentials_) {
        dprintfx(D::ALWAYS, "%s: Dropped a local datagram on fd %d: its sender is not known.\n",
                 programName(), fd());
        return -EBADMSG;
    }
    if (!LocalPeer::allowed(sender_.uid, rule_)) {
        dprintfx(D::ALWAYS,
                 "%s: Dropped a local datagram from pid %d, uid %d: only root or the "
                 "administrator may send here.\n",
                 programName(), static_cast<int>(sender_.pid), static_cast<int>(sender_.uid));
        return -EBADMSG;
    }
    identity_ = LocalPeer::identityOf(sender_);
    return 0;
}
