/*
 * Sends one request per connection and reads what comes back. sent() opens the connection, writes
 * the request as one record and closes the writing side; the reply is then read either as a list
 * of elements with a closing integer or as one bare integer. The queries differ only in their
 * number and in whether they carry parameters.
 */
#include "testing/ResMgrQueryClient.h"

#include <sys/socket.h>
#include <unistd.h>

#include "runtime/config/ZqRegion.h"
#include "runtime/model/Element.h"
#include "runtime/model/Job.h"
#include "runtime/model/QueryParms.h"
#include "runtime/model/Step.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/net/Connection.h"
#include "runtime/net/RouteFlag.h"
#include "testing/ManagerStandin.h"

namespace standin {
namespace {
// An upper bound of 1048576 elements, so that a reply without an ending integer cannot keep the
// loop going for good.
constexpr int kMaxElements = 1 << 20;

ResMgrAnswer readReply(ConnectionStream &c) {
    ResMgrAnswer answer;
    c.decode();
    if (!c.skiprecord()) return answer;
    for (int n = 0; n < kMaxElements; ++n) {
        Element *e = nullptr;
        // A failed decode or a null element stops the reading. What was gathered so far is
        // returned, with ending still at -1.
        if (!Element::route_decode(c, e) || !e) break;
        ElementHolder held(e);
        int v = 0;
        // The first integer element is taken as the end, so it is tested before the other kinds.
        // Two strings and then the integer 0 give two names and ending 0.
        if (e->sub_type() == ZQ_TYPE_INT && e->to_int(v)) {
            answer.ending = v;
            break;
        }
        if (auto *job = dynamic_cast<Job *>(e)) {
            ResMgrAnswer::Job got;
            got.id = job->id().c_str();
            // The cursor holds the position in the job's steps between the calls, so the same
            // variable must go to both.
            JobStep::Cursor at = nullptr;
            for (Step *s = job->getFirstJobStep(at); s; s = job->getNextJobStep(at))
                got.steps.push_back(s->id().c_str());
            answer.jobs.push_back(got);
        } else if (auto *m = dynamic_cast<ZqMachine *>(e)) {
            answer.names.push_back(m->name().c_str());
        } else if (auto *r = dynamic_cast<ZqRegion *>(e)) {
            // Machines, regions and plain strings share one list; an element of another kind is
            // passed over without a trace.
            answer.names.push_back(r->name().c_str());
        } else if (e->sub_type() == ZQ_TYPE_STRING) {
            string text;
            answer.names.push_back(e->to_string(text).c_str());
        }
    }
    return answer;
}

}  // namespace

std::unique_ptr<ConnectionStream> ResMgrAddress::open() const {
    int error = 0;
    // A Unix path takes precedence: the addresses and the port are then not looked at.
    if (!unixPath.empty()) return Connection::openUnix(unixPath.c_str(), SOCK_STREAM, &error);
    return connectFrom(fromAddress.c_str(), host.c_str(), port, &error);
}

// Returns the connection ready for reading, or null when a stage failed, in which case it is
// closed with the pointer. Only the writing direction is shut down, and only after the record has
// ended, so the reply can still arrive.
static std::unique_ptr<ConnectionStream> sent(const ResMgrAddress &to, int number, int sourceKind,
                                      const std::function<bool(ConnectionStream &)> &body) {
    auto c = to.open();
    if (!c) return nullptr;
    c->encode();
    if (!Connection::writeHeader(*c, RouteFlag::make(sourceKind, ZQ_ROUTE_RESMGR, number), 210) ||
        (body && !body(*c)) || !c->endofrecord(1))
        return nullptr;
    ::shutdown(c->get_fd(), SHUT_WR);
    return c;
}

ResMgrAnswer request(const ResMgrAddress &to, int number,
                     const std::function<bool(ConnectionStream &)> &body) {
    auto c = sent(to, number, ZQ_ROUTE_API, body);
    // A request that could not be sent gives an empty answer with ending -1, the same as a reply
    // that broke off before its first element.
    return c ? readReply(*c) : ResMgrAnswer();
}

std::optional<int> requestInt(const ResMgrAddress &to, int number, int sourceKind,
                              const std::function<bool(ConnectionStream &)> &body) {
    auto c = sent(to, number, sourceKind, body);
    if (!c) return std::nullopt;
    int v = 0;
    c->decode();
    // This integer is read directly from the stream, not as an element, so readReply cannot be
    // used for it.
    if (!c->skiprecord() || !c->route(v)) return std::nullopt;
    return v;
}

static ResMgrAnswer withParms(const ResMgrAddress &to, int number, const QueryParms &parms) {
    return request(to, number, [&](ConnectionStream &c) {
        // route takes a pointer to a non-const Element because the same call also decodes; here
        // the stream is encoding. Capturing parms by reference is enough, as the body runs before
        // request() returns.
        Element *e = const_cast<QueryParms *>(&parms);
        return c.route(e) != 0;
    });
}

ResMgrAnswer queryJobs(const ResMgrAddress &to, const QueryParms &parms) {
    return withParms(to, 31, parms);
}
ResMgrAnswer queryMachines(const ResMgrAddress &to, const QueryParms &parms) {
    return withParms(to, 32, parms);
}
ResMgrAnswer queryRegions(const ResMgrAddress &to, const QueryParms &parms) {
    return withParms(to, 207, parms);
}
// Has no parameters, so the record holds the header alone.
ResMgrAnswer activeSchedds(const ResMgrAddress &to) { return request(to, 14, nullptr); }

}  // namespace standin
