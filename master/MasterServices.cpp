// The master's small services: the active job-queue daemons and their timer,
// protocol resets passed on to the local daemons, and the report that saving
// log files failed.
#include <algorithm>
#include <cstdio>

#include "master/ActiveScheddList.h"
#include "master/Master.h"
#include "master/commands/SmallServices.h"
#include "runtime/base/Catalog.h"
#include "runtime/base/Log.h"
#include "runtime/net/Socket.h"
#include "runtime/process/Routes.h"

namespace {
constexpr int kFirstScheddRequestMs = 5000;
constexpr int kLongestScheddRequestMs = 600000;
}  // namespace

void ScheddHostTimer::do_action() {
    Master *m = Master::theMaster;
    if (!m) return;
    m->queueResourceManager(new GetActiveScheddsOutboundTransaction);
    // The requests back off: 5, 10, 20 ... seconds, then every ten minutes.
    const int now = interval();
    if (now > 0 && now < kLongestScheddRequestMs)
        update_interval(std::min(2 * now, kLongestScheddRequestMs));
}

void ScheddHostTimer::arm() {
    update_interval(kFirstScheddRequestMs);
}

std::vector<string> Master::getActivePublicSchedds() {
    return activeSchedds_->publicInTurn();
}

void Master::setActiveSchedds(const std::vector<ZqMachine *> &machines) {
    activeSchedds_->set(machines);
}

void Master::reset_protocol(const string &machine, int version) {
    daemonListLock_.pr();
    if (occupied(CM)) queueNegotiator(new OutProtocolResetCommand(machine, version));
    if (occupied(STARTD)) queueLocal(ZQ_ROUTE_STARTD, new OutProtocolResetCommand(machine, version));
    if (occupied(SCHEDD)) queueLocal(ZQ_ROUTE_SCHEDD, new OutProtocolResetCommand(machine, version));
    if (occupied(RESD)) queueResourceManager(new OutProtocolResetCommand(machine, version));
    if (occupied(REGMGR)) queueRegionalManager(new OutProtocolResetCommand(machine, version));
    daemonListLock_.v();
}

void Master::savelogFailed() {
    // One mail per configuration: a reconfiguration re-arms it.
    int expected = 1;
    if (!saveLogsEnabled_.compare_exchange_strong(expected, 0)) return;
    const char *text = Catalog::format(
        20, 63,
        "%1$s: 7613-434 There is an error attempting to write to the SAVELOG directory. Saving log files is disabled.\n");
    char line[512];
    std::snprintf(line, sizeof line, text, myName());
    mail_to_admin(Catalog::text(20, 32, "Tarvex Problem\n"), string(line), 0);
    dprintfx(D::ALWAYS, "%s: There is an error attempting to write to the SAVELOG directory\n", myName());
    dprintfx(D::ALWAYS, "%s: Saving log files is disabled\n", myName());
}
