/*
 * Reads the new manager's host name and tells the daemon of the change, for the central or the
 * resource manager as manager_ says; the two cases differ only in log texts and daemon calls.
 */
#include "schedd/commands/ManagerNoticeInbound.h"

#include "runtime/base/Log.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/LmDaemon.h"

void ManagerNoticeInbound::do_command() {
    const bool central = manager_ == CENTRAL;
    ZqStream &s = stream();
    s.decode();
    string host;
    // An empty name counts as a failed read, so the daemon keeps its present manager.
    if (!s.route(host) || host.empty()) {
        dprintfx(D::ALWAYS, central ? "CM_NOTIFY: Cannot receive CM name from master.\n"
                                    : "RESD_NOTIFY: Cannot receive Resource Manager name from master.\n");
        status_ = 0;
        return;
    }
    dprintfx(0x20000000000ULL, central ? "@@@ CM_Notify\n" : "@@@ RESD_Notify\n");
    dprintfx(0x100000, central ? "CM_NOTIFY: Received new central manager %s.\n"
                               : "RESD_NOTIFY: Received new resource manager %s.\n",
             host.c_str());
    LmDaemon *daemon = LmDaemon::theLmDaemon;
    if (!daemon) return;
    if (central) {
        // The change comes first, so that the update goes to the new host.
        daemon->cmChange(host);
        daemon->updateCentralManager();
    } else {
        daemon->resdChange(host);
        daemon->updateResourceManager();
    }
}
