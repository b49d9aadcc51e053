// The control command (71) as the administrators' command sends it to a
// master: the Control record, then the master's int answer (0 accepted,
// -1 refused). Over the master's Unix socket the connection proves the
// calling process's user; over TCP it proves what the transport proves.
#pragma once

#include <string>
#include <vector>

class ConnectionStream;

namespace standin {

inline constexpr int kNoControlAnswer = -1000;

struct ControlOrder {
    int command = 0;
    std::string user = "root";
    int uid = 0;
    std::vector<std::string> list;  // the class names of a class order
};

// Sends order on c and reads the answer; kNoControlAnswer when none came.
int sendControl(ConnectionStream &c, const ControlOrder &order);
// On a new connection to the master's Unix socket.
int controlByUnix(const std::string &socket, const ControlOrder &order);
// The same from a child process running as uid/gid (the answer as above).
int controlByUnixAs(const std::string &socket, const ControlOrder &order, unsigned uid,
                    unsigned gid);
// On a new TCP connection from the loopback address from.
int controlByTcp(const char *from, int port, const ControlOrder &order);

}  // namespace standin
