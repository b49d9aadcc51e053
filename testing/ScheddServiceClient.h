// Clients of the job-queue daemon's services as the commands outside the
// system speak them, over the daemon's Unix socket: the master's orders
// (drain, resume, flush, the accounting switches), the control command's
// purge, the job query and the accounting merge's history transfer. Each
// runs on a connection of its own and waits until the daemon has ended it,
// so the order has been judged when the call returns.
#pragma once

#include <string>
#include <vector>

class ControlParms;
class QueryParms;

namespace standin {

// The answer that did not come.
inline constexpr int kNoServiceAnswer = -1000;

// A master's order (route source: the master) with an optional integer
// element; the int answer, or kNoServiceAnswer.
int masterOrder(const std::string &socket, int number);
int masterOrderWithInt(const std::string &socket, int number, int value);
// The accounting switch with a string element instead of an integer.
int masterOrderWithText(const std::string &socket, int number, const std::string &text);

// Purge (71): the int acknowledgement, or kNoServiceAnswer.
int purge(const std::string &socket, const ControlParms &parms);

struct QueryAnswer {
    // Each job routed back: its id and the ids of the steps it came with.
    struct Job {
        std::string id;
        std::vector<std::string> steps;
    };
    std::vector<Job> jobs;
    // The reply ended with the ending integer.
    bool ended = false;
};
QueryAnswer query(const std::string &socket, const QueryParms &parms);
// A query record whose parameters cannot be read.
QueryAnswer queryGarbled(const std::string &socket);

struct HistoryAnswer {
    int status = kNoServiceAnswer;
    // The file's bytes when status is 1.
    std::string bytes;
};
// GetHistory (49) speaking protocol version; kind goes only above 89.
// After the file the requester acknowledges with ack; breakOff closes the
// connection instead.
HistoryAnswer getHistory(const std::string &socket, int kind, int ack, int version = 210,
                         bool breakOff = false);

}  // namespace standin
