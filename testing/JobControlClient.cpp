/*
 * Sends one job-control order over a connection of its own and collects the integers that come
 * back. cmOrder and apiOrderAs differ in how they connect and in the sender kind they put in the
 * header, and share exchange for the rest; modifyOrder writes its single record itself, as it
 * reads no answer. After a successful send the connection is held until the daemon closes it.
 */
#include "testing/JobControlClient.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/model/ModifyParms.h"
#include "runtime/net/Connection.h"
#include "runtime/net/RouteFlag.h"
#include "testing/ManagerStandin.h"

namespace standin {
namespace {
// Ends the sending side and waits until the daemon has closed: it has
// then done with the order, and the connection's end does not linger on
// this side (thousands of orders from one address would run out of ports).
void waitForClose(ConnectionStream &c) {
    ::shutdown(c.get_fd(), SHUT_WR);
    char byte;
    while (::recv(c.get_fd(), &byte, 1, 0) > 0) {
    }
}

// Writes the header, the fields and the end of the record, then reads
// the answers.
std::vector<int> exchange(ConnectionStream &c, int sourceKind, const ControlOrder &order) {
    std::vector<int> answers;
    bool sent = Connection::writeHeader(c, RouteFlag::make(sourceKind, ZQ_ROUTE_SCHEDD, order.number),
                                        order.version);
    // With cutAfter 2 and three fields, the first goes whole, the second is cut and the third is
    // not sent; 0 sends the header alone. cutAfter must not exceed the number of fields, since the
    // index is not checked.
    const int count = order.cutAfter < 0 ? static_cast<int>(order.fields.size()) : order.cutAfter;
    for (int i = 0; sent && i < count; ++i) {
        const OrderField &f = order.fields[static_cast<size_t>(i)];
        const bool cut = order.cutAfter >= 0 && i == count - 1;
        if (cut) {
            // The text abc announces 11 bytes and none follow; a cut field of another kind is
            // replaced by a 0.
            int length = f.isText ? static_cast<int>(f.text.size()) + 8 : 0;
            sent = c.route(length);
        } else if (f.element) {
            Element *e = f.element;
            sent = c.route(e);
        } else if (f.isText) {
            string text(f.text.c_str());
            sent = c.route(text);
        } else {
            int v = f.number;
            sent = c.route(v);
        }
    }
    if (!sent || !c.endofrecord(1)) return answers;
    // Tells the daemon that the announced bytes will not come, so that it need not wait for them.
    if (order.cutAfter >= 0) ::shutdown(c.get_fd(), SHUT_WR);
    c.decode();
    for (int i = 0; i < order.answers; ++i) {
        int v = 0;
        if (!c.skiprecord() || !c.route(v)) break;
        answers.push_back(v);
    }
    waitForClose(c);
    return answers;
}
}  // namespace

std::vector<int> cmOrder(const char *from, int port, const ControlOrder &order) {
    auto c = connectFrom(from, "127.0.0.1", port);
    if (!c) return {};
    return exchange(*c, ZQ_ROUTE_CM, order);
}

// True does not tell whether the daemon accepted the change, only that the record went out and the
// connection ended.
bool modifyOrder(const char *from, int port, ZqModifyParms &parms) {
    constexpr int kJobModify = 35;
    auto c = connectFrom(from, "127.0.0.1", port);
    if (!c) return false;
    Element *element = &parms;
    if (!Connection::writeHeader(*c, RouteFlag::make(ZQ_ROUTE_CM, ZQ_ROUTE_SCHEDD, kJobModify),
                                 210) ||
        !c->route(element) || !c->endofrecord(1))
        return false;
    waitForClose(*c);
    return true;
}

std::vector<int> apiOrderAs(const std::string &socket, const std::string &user,
                            const ControlOrder &order) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return {};
    const pid_t child = fork();
    if (child < 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        return {};
    }
    if (child == 0) {
        close(pipeFds[0]);
        // Only the child changes its identity, with groups and gid set while it is still root. It
        // connects afterwards, so the socket's peer credentials are the user's.
        if (!user.empty()) {
            passwd *pw = getpwnam(user.c_str());
            if (!pw || initgroups(pw->pw_name, pw->pw_gid) != 0 || setgid(pw->pw_gid) != 0 ||
                setuid(pw->pw_uid) != 0)
                _exit(10);
        }
        int error = 0;
        auto c = Connection::openUnix(socket.c_str(), SOCK_STREAM, &error);
        if (!c) _exit(11);
        const std::vector<int> answers = exchange(*c, ZQ_ROUTE_API, order);
        const ssize_t bytes = static_cast<ssize_t>(answers.size() * sizeof(int));
        // The parent does not look at the exit status, so an unknown user (10) and a failed
        // connection (11) both show as no answers.
        _exit(write(pipeFds[1], answers.data(), static_cast<size_t>(bytes)) == bytes ? 0 : 12);
    }
    // The read loop below ends when the last writing end is closed, so the parent's copy must go
    // first.
    close(pipeFds[1]);
    std::vector<int> answers;
    int v = 0;
    while (read(pipeFds[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v)) answers.push_back(v);
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return answers;
}

}  // namespace standin
