/*
 * Decides whether the process at the far end of a connected TCP socket belongs to a given step.
 * The kernel's socket diagnostics give the owner and inode of the peer's socket on this machine;
 * the processes below the step's starter are then searched through /proc for a descriptor on that
 * inode. A lookup that fails or finds nothing counts as a no, and each no leaves its reason in the
 * caller's string.
 */
#include "startd/StepRequester.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/store/FileDesc.h"

namespace {
struct PeerSocket {
    uid_t uid = 0;
    unsigned long inode = 0;
};

// Copies 4 bytes for IPv4 and 16 for anything else, so the caller must already have ruled out
// other families. The bytes stay in network order, as the request wants them.
void copyAddress(const sockaddr_storage &a, __be32 *out) {
    if (a.ss_family == AF_INET)
        memcpy(out, &reinterpret_cast<const sockaddr_in &>(a).sin_addr, 4);
    else
        memcpy(out, &reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr, 16);
}

uint16_t portOf(const sockaddr_storage &a) {
    return a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in &>(a).sin_port
                                  : reinterpret_cast<const sockaddr_in6 &>(a).sin6_port;
}

// The socket of this machine whose local end is the connection's peer end:
// 1 found, 0 none (the peer is elsewhere), -errno.
int findPeerSocket(int fd, PeerSocket &out) {
    sockaddr_storage local{}, peer{};
    socklen_t n = sizeof local, m = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &n) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &m) != 0)
        return -errno;
    if (local.ss_family != peer.ss_family ||
        (local.ss_family != AF_INET && local.ss_family != AF_INET6))
        return 0;
    FileDesc diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag.isOpen()) return -errno;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.request.sdiag_family = static_cast<__u8>(local.ss_family);
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = ~0U;
    // Seen from the peer, its own end is the source. With this daemon on port 9000 and the peer on
    // 40000, the request asks for source 40000 and destination 9000.
    ask.request.id.idiag_sport = portOf(peer);
    ask.request.id.idiag_dport = portOf(local);
    copyAddress(peer, ask.request.id.idiag_src);
    copyAddress(local, ask.request.id.idiag_dst);
    ask.request.id.idiag_if = 0;
    // Tells the kernel to match on addresses and ports alone, since no cookie is known.
    ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(diag.fd(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr *>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof ask))
        return -errno;
    alignas(nlmsghdr) char reply[8192];
    const ssize_t got = recv(diag.fd(), reply, sizeof reply, 0);
    if (got < 0) return -errno;
    auto *h = reinterpret_cast<nlmsghdr *>(reply);
    if (!NLMSG_OK(h, static_cast<unsigned>(got)) || h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return 0;  // NLMSG_ERROR (ENOENT): no such socket here
    auto *msg = static_cast<inet_diag_msg *>(NLMSG_DATA(h));
    out.uid = msg->idiag_uid;
    out.inode = msg->idiag_inode;
    // Inode 0 means that no open file stands behind the socket any more, so no process could be
    // found holding it.
    return out.inode != 0 ? 1 : 0;
}

// The children of pid, as each of its threads lists the ones it started.
std::vector<pid_t> childrenOf(pid_t pid) {
    // A process that has gone meanwhile gives an empty or shorter list, the same as one without
    // children.
    std::vector<pid_t> children;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", pid);
    DIR *tasks = opendir(path);
    if (!tasks) return children;
    while (dirent *t = readdir(tasks)) {
        if (t->d_name[0] == '.') continue;
        char list[384];
        snprintf(list, sizeof list, "%s/%s/children", path, t->d_name);
        FILE *f = fopen(list, "re");
        if (!f) continue;
        for (int child; fscanf(f, "%d", &child) == 1;) children.push_back(static_cast<pid_t>(child));
        fclose(f);
    }
    closedir(tasks);
    return children;
}

// Descriptors of a socket with inode 12345 read as the link "socket:[12345]". A descriptor table
// that cannot be opened counts as not holding it.
bool holdsSocket(pid_t pid, unsigned long inode) {
    char dir[64];
    snprintf(dir, sizeof dir, "/proc/%d/fd", pid);
    DIR *fds = opendir(dir);
    if (!fds) return false;
    char wanted[64];
    snprintf(wanted, sizeof wanted, "socket:[%lu]", inode);
    bool found = false;
    while (dirent *e = readdir(fds)) {
        if (e->d_name[0] == '.') continue;
        char link[320], target[96];
        snprintf(link, sizeof link, "%s/%s", dir, e->d_name);
        const ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (strcmp(target, wanted) == 0) {
            found = true;
            break;
        }
    }
    closedir(fds);
    return found;
}
}  // namespace

namespace StepRequester {
// Returns 1 for a process of the step, otherwise 0 with why filled in. A starter pid of 1 or less
// is refused, as a walk from pid 1 would take in processes that have nothing to do with the step.
int isProcessOfStep(int fd, pid_t starter, uid_t owner, string &why) {
    if (starter <= 1) {
        why = "the step has no starter";
        return 0;
    }
    PeerSocket peer;
    const int rc = findPeerSocket(fd, peer);
    if (rc < 0) {
        why = string::format("its socket cannot be looked up, errno = %d", -rc);
        return 0;
    }
    if (rc == 0) {
        why = "it is not a process of this machine";
        return 0;
    }
    if (peer.uid != owner) {
        why = string::format("it runs as uid %d, not as the step's owner", static_cast<int>(peer.uid));
        return 0;
    }
    // Only the step's own processes are looked at, from its starter down.
    std::vector<pid_t> below{starter};
    // The list grows while it is walked, hence the index instead of iterators. With starter 100,
    // its child 200 and grandchild 300, the sockets of 200 and then 300 are checked; the starter's
    // own are not.
    for (size_t i = 0; i < below.size(); ++i)
        for (pid_t child : childrenOf(below[i])) {
            if (holdsSocket(child, peer.inode)) return 1;
            below.push_back(child);
        }
    why = "no process of the step holds its socket";
    return 0;
}
}  // namespace StepRequester
