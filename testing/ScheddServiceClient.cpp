/*
 * Each call here opens a Unix socket connection of its own, sends a header with at most one
 * element in a single record, reads what the service replies and then waits for the daemon to
 * close. request does the sending, readInt or readJobs the reading, and drain the waiting.
 * getHistory sends its own request, since its content depends on the protocol version. A failure
 * before the reply shows as kNoServiceAnswer or as an answer left at its defaults.
 */
#include "testing/ScheddServiceClient.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "runtime/model/Element.h"
#include "runtime/model/Job.h"
#include "runtime/model/QueryParms.h"
#include "runtime/net/Connection.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/store/FileDesc.h"
#include "runtime/store/NetFile.h"

namespace standin {
namespace {

// Null when any step fails, and the connection then goes with the pointer. The payload is only
// borrowed: callers keep it and release it themselves. A null payload sends a record with the
// header alone.
std::unique_ptr<ConnectionStream> request(const std::string &socket, int source, int number,
                                          Element *payload, int version = 210) {
    int error = 0;
    auto c = Connection::openUnix(socket.c_str(), SOCK_STREAM, &error);
    if (!c) return nullptr;
    if (!Connection::writeHeader(*c, RouteFlag::make(source, ZQ_ROUTE_SCHEDD, number), version))
        return nullptr;
    if (payload && !c->route(payload)) return nullptr;
    if (!c->endofrecord(1)) return nullptr;
    return c;
}

// A missing record and an unreadable integer both come back as kNoServiceAnswer. The stream is
// left decoding, so a caller that writes afterwards must call encode first.
int readInt(ConnectionStream &c) {
    int v = 0;
    c.decode();
    return c.skiprecord() && c.route(v) ? v : kNoServiceAnswer;
}

// Waits until the daemon ends the connection.
void drain(ConnectionStream &c) {
    ::shutdown(c.get_fd(), SHUT_WR);
    char byte;
    // Throws away whatever is still unread; the loop ends at the daemon's close or at a read
    // error.
    while (read(c.get_fd(), &byte, 1) > 0) {
    }
}

// Takes over the payload, which the holder releases on every return, including when no connection
// could be made.
int orderWith(const std::string &socket, int number, Element *payload) {
    ElementHolder held(payload);
    auto c = request(socket, ZQ_ROUTE_MASTER, number, payload);
    if (!c) return kNoServiceAnswer;
    ::shutdown(c->get_fd(), SHUT_WR);
    int answer = readInt(*c);
    drain(*c);
    return answer;
}

QueryAnswer readJobs(ConnectionStream &c) {
    QueryAnswer answer;
    c.decode();
    if (!c.skiprecord()) return answer;
    // The bound keeps a reply that never sends its ending integer from holding the test in this
    // loop for good.
    for (int n = 0; n < 100000; ++n) {
        Element *e = nullptr;
        if (!Element::route_decode(c, e) || !e) break;
        ElementHolder held(e);
        int v = 0;
        // Only the integer 9 ends the reply. Another integer is passed over like other elements
        // that are not jobs, and a reply that breaks off leaves ended false.
        if (e->sub_type() == ZQ_TYPE_INT && e->to_int(v) && v == 9) {
            answer.ended = true;
            break;
        }
        if (e->sub_type() != ZQ_TYPE_JOB) continue;
        Job *job = static_cast<Job *>(e);
        // The ids are copied out because the holder releases the element at the end of this round.
        QueryAnswer::Job got;
        got.id = job->id().c_str();
        JobStep::Cursor at = nullptr;
        for (Step *s = job->getFirstJobStep(at); s; s = job->getNextJobStep(at))
            got.steps.push_back(s->id().c_str());
        answer.jobs.push_back(got);
    }
    return answer;
}
}  // namespace

// No integer is read for these orders: 0 means that the request was sent and the wait for the
// daemon's close is over, not that the daemon answered 0.
int masterOrder(const std::string &socket, int number) {
    auto c = request(socket, ZQ_ROUTE_MASTER, number, nullptr);
    if (!c) return kNoServiceAnswer;
    drain(*c);
    return 0;
}

int masterOrderWithInt(const std::string &socket, int number, int value) {
    return orderWith(socket, number, Element::allocate_int(value));
}

int masterOrderWithText(const std::string &socket, int number, const std::string &text) {
    return orderWith(socket, number, Element::allocate_string(string(text.c_str())));
}

int purge(const std::string &socket, const ControlParms &parms) {
    // The cast is there because request takes a non-const element.
    auto c = request(socket, ZQ_ROUTE_API, 71, const_cast<ControlParms *>(&parms));
    if (!c) return kNoServiceAnswer;
    ::shutdown(c->get_fd(), SHUT_WR);
    int answer = readInt(*c);
    drain(*c);
    return answer;
}

QueryAnswer query(const std::string &socket, const QueryParms &parms) {
    auto c = request(socket, ZQ_ROUTE_API, 31, const_cast<QueryParms *>(&parms));
    if (!c) return QueryAnswer();
    ::shutdown(c->get_fd(), SHUT_WR);
    QueryAnswer answer = readJobs(*c);
    drain(*c);
    return answer;
}

QueryAnswer queryGarbled(const std::string &socket) {
    // A string element where the parameters should be.
    ElementHolder text(Element::allocate_string(string("not parameters")));
    auto c = request(socket, ZQ_ROUTE_API, 31, text.get());
    if (!c) return QueryAnswer();
    ::shutdown(c->get_fd(), SHUT_WR);
    QueryAnswer answer = readJobs(*c);
    drain(*c);
    return answer;
}

HistoryAnswer getHistory(const std::string &socket, int kind, int ack, int version,
                         bool breakOff) {
    HistoryAnswer answer;
    int error = 0;
    auto c = Connection::openUnix(socket.c_str(), SOCK_STREAM, &error);
    if (!c) return answer;
    if (!Connection::writeHeader(*c, RouteFlag::make(ZQ_ROUTE_API, ZQ_ROUTE_SCHEDD, 49), version))
        return answer;
    // At version 89 the record holds the header alone; from 90 on kind follows it.
    if (version > 89 && !c->route(kind)) return answer;
    if (!c->endofrecord(1)) return answer;
    answer.status = readInt(*c);
    // Only status 1 is followed by a file, so any other value, also a missing answer, ends the
    // exchange here.
    if (answer.status != 1) {
        drain(*c);
        return answer;
    }
    char name[] = "/tmp/history-copy-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) return answer;
    // The name goes at once while the descriptor stays usable, so no copy is left in /tmp
    // whichever way the function returns.
    unlink(name);
    FileDesc copy(fd);
    NetFile transfer(string("history copy"), copy, *c);
    if (transfer.receiveFile() < 0) {
        answer.status = kNoServiceAnswer;
        return answer;
    }
    // Returning destroys the connection without an acknowledgement. The status stays 1 and bytes
    // stays empty, although the file was received.
    if (breakOff) return answer;
    // Receiving moved the offset to the end of the copy; reading it back has to start at the first
    // byte.
    lseek(fd, 0, SEEK_SET);
    std::vector<char> bytes(static_cast<size_t>(transfer.byteCount()));
    if (copy.readFully(bytes.data(), static_cast<long>(bytes.size())) < 0) return answer;
    answer.bytes.assign(bytes.begin(), bytes.end());
    // readInt switched the stream to decoding, so it is turned round before the acknowledgement is
    // written.
    c->encode();
    c->route(ack);
    c->endofrecord(1);
    drain(*c);
    return answer;
}

}  // namespace standin
