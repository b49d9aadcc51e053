/*
 * Sends one control order to a master and hands back the int it answers. The two connection
 * helpers each open a fresh connection, pass it to sendControl and shut down the write side
 * afterwards; the forking one changes identity in a child and runs the Unix variant there. Failing
 * to connect, send or read gives kNoControlAnswer.
 */
#include "testing/MasterControlClient.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/model/QueryParms.h"
#include "runtime/net/Connection.h"
#include "runtime/net/ConnectionStream.h"
#include "runtime/net/RouteFlag.h"
#include "testing/ManagerStandin.h"

namespace standin {

int sendControl(ConnectionStream &c, const ControlOrder &order) {
    auto *record = new ControlParms;
    // Held across the send; the matching rel_ref comes before the early return, so a failed send
    // gives it up too.
    record->get_ref(nullptr);
    record->commandType = order.command;
    record->userName = order.user.c_str();
    record->userId = order.uid;
    for (const std::string &name : order.list) record->hosts.push_back(name.c_str());
    bool sent = Connection::writeHeader(c, RouteFlag::make(ZQ_ROUTE_API, ZQ_ROUTE_MASTER, 71), 210) &&
                c.route(static_cast<Element *>(record)) && c.endofrecord(1);
    record->rel_ref(nullptr);
    if (!sent) return kNoControlAnswer;
    int answer = 0;
    c.decode();
    if (!c.skiprecord() || !c.route(answer)) return kNoControlAnswer;
    return answer;
}

int controlByUnix(const std::string &socket, const ControlOrder &order) {
    int error = 0;
    auto c = Connection::openUnix(socket.c_str(), SOCK_STREAM, &error);
    if (!c) return kNoControlAnswer;
    int answer = sendControl(*c, order);
    ::shutdown(c->get_fd(), SHUT_WR);
    return answer;
}

int controlByUnixAs(const std::string &socket, const ControlOrder &order, unsigned uid,
                    unsigned gid) {
    int out[2];
    if (pipe(out) != 0) return kNoControlAnswer;
    pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        int answer = kNoControlAnswer;
        // Groups and gid go first: once setuid has given up root, the process may no longer change
        // them.
        if (setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0)
            answer = controlByUnix(socket, order);
        (void)!write(out[1], &answer, sizeof answer);
        _exit(0);
    }
    // With the parent's write end still open, a child that died without writing would leave the
    // read below waiting instead of at end of file.
    close(out[1]);
    int answer = kNoControlAnswer;
    if (child < 0 || read(out[0], &answer, sizeof answer) != sizeof answer)
        answer = kNoControlAnswer;
    close(out[0]);
    if (child > 0) waitpid(child, nullptr, 0);
    return answer;
}

int controlByTcp(const char *from, int port, const ControlOrder &order) {
    auto c = connectFrom(from, "127.0.0.1", port);
    if (!c) return kNoControlAnswer;
    int answer = sendControl(*c, order);
    ::shutdown(c->get_fd(), SHUT_WR);
    return answer;
}

}  // namespace standin
