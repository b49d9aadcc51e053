/*
 * Registers a scheduler with the resource manager or withdraws it, both through one shared request
 * function. Each call looks up the calling user, opens a connection, sends one record with the
 * user's parameters followed by the registration, and waits for a single integer.
 */
#include "runtime/client/SchedulerRegistrationClient.h"

#include <sys/socket.h>
#include <unistd.h>

#include "runtime/model/RmRegistrationParms.h"
#include "runtime/model/SchedulerRegistration.h"
#include "runtime/net/Connection.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/security/UserDatabase.h"

namespace {
constexpr int kRegisterScheduler = 202;

int request(const ZqrResMgrTarget &target, SchedulerRegistration &reg, bool unregister) {
    RmRegistrationParms parms;
    UserEntry me;
    // A user id that cannot be looked up gives the same result as a manager that does not answer,
    // before any connection is made.
    if (lookUpUserById(getuid(), me) != 0) return kZqrNoAnswer;
    parms.userName = me.name;
    parms.userId = static_cast<int>(me.uid);
    parms.unregister = unregister ? 1 : 0;
    int error = 0;
    std::unique_ptr<ConnectionStream> c = target.open(&error);
    if (!c) return kZqrNoAnswer;
    c->encode();
    Element *p = &parms, *r = &reg;
    if (!Connection::writeHeader(*c, RouteFlag::make(ZQ_ROUTE_API, ZQ_ROUTE_RESMGR, kRegisterScheduler),
                                 210) ||
        !c->route(p) || !c->route(r) || !c->endofrecord(1))
        return kZqrNoAnswer;
    int answer = 0;
    c->decode();
    if (!c->skiprecord() || !c->route(answer)) return kZqrNoAnswer;
    // Passed on unchanged, so the caller sees the manager's own code.
    return answer;
}
}  // namespace

std::unique_ptr<ConnectionStream> ZqrResMgrTarget::open(int *error) const {
    // A set path wins: host and port are then ignored, with no fallback to them.
    if (!unixPath.empty()) return Connection::openUnix(unixPath.c_str(), SOCK_STREAM, error);
    return Connection::open(host.c_str(), port, SOCK_STREAM, error);
}

int zqr_register_scheduler(const ZqrResMgrTarget &target, const string &id, const string &host,
                           int port) {
    SchedulerRegistration reg;
    reg.id = id;
    reg.hostname = host;
    reg.port = port;
    return request(target, reg, false);
}

int zqr_unregister_scheduler(const ZqrResMgrTarget &target, const string &id) {
    // Only the id is filled in; host and port keep their defaults.
    SchedulerRegistration reg;
    reg.id = id;
    return request(target, reg, true);
}
