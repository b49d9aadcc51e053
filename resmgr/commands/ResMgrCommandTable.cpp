/*
 * Ties each transaction number to the class that serves it and registers the whole set with the
 * shared command table in one call.
 */
#include "resmgr/commands/ResMgrCommandTable.h"

#include "resmgr/commands/MachineReports.h"
#include "resmgr/commands/MoveSpoolJobsInbound.h"
#include "resmgr/commands/Queries.h"
#include "resmgr/commands/RegionManagerNotices.h"
#include "resmgr/commands/RegistrationInbound.h"
#include "resmgr/commands/RmdEventInbound.h"
#include "runtime/net/CommandDriver.h"
#include "runtime/net/CommandTable.h"

int registerResMgrCommands() {
// The class is only a template argument, so each row gets the run function of its own
// CommandDriver; the macro is undefined again below to keep its one-letter name from leaking.
#define E(n, name, T) {n, name, CommandDriver<T>::run}
    // Static, so the rows outlive this call. There are 18, the figure kResMgrCommandCount states
    // in the header; nothing here compares the two, so a row added or removed means changing that
    // constant too.
    static const CommandRegistration entries[] = {
        E(120, "SendAllAdapters", SendAllAdaptersInboundTransaction),
        E(189, "RegMgrNotifyCmd", RegMgrNotifyCommand),
        E(208, "RegionMgrInfo", RegMgrInfoInboundTransaction),
        E(20, "StartdInfo", StartdInfoInboundTransaction),
        E(27, "StartdShutdown", StartdShutdownCommand),
        E(207, "QueryRegions", QueryRegions),
        E(31, "QueryJobs", QueryJobs),
        E(32, "QueryMachines", QueryMachines),
        E(202, "RegisterScheduler", RmRegistrationInboundTransaction),
        E(14, "GetActiveScheddsCmd", GetActiveScheddsInboundTransaction),
        E(22, "ScheddReset", ScheddResetCommand),
        E(24, "ScheddShutdown", ScheddShutdownCommand),
        E(19, "ScheddInfo", ScheddInfoInboundTransaction),
        E(206, "HeartbeatStatus", HeartbeatStatusInboundTransaction),
        E(203, "RmApiEvent", RmdEventInboundTransaction),
        E(223, "QueryRegisteredHosts", QueryRegisteredHostsInboundTransaction),
        E(225, "EventQueueDisabled", EventQueueDisabledInboundTransaction),
        E(156, "MoveSpoolJobs", MoveSpoolJobsInboundTransaction),
    };
#undef E
    return CommandTable::instance().registerCommands(entries);
}
