/*
 * Pairs transaction numbers with drivers instantiated for their handler classes and passes the
 * array to the shared command table, returning its result.
 */
#include "regmgr/commands/RegMgrCommandTable.h"

#include "regmgr/commands/RegMgrInbound.h"
#include "runtime/net/CommandDriver.h"
#include "runtime/net/CommandTable.h"

int registerRegMgrCommands() {
#define E(n, name, T) {n, name, CommandDriver<T>::run}
    // Keep the number of entries equal to kRegMgrCommandCount.
    static const CommandRegistration entries[] = {
        E(120, "SendAllAdapters", SendAllAdaptersInboundTransaction),
        E(191, "AdapterStatus", AdapterStatusInboundTransaction),
        E(193, "RESDnotify", RESDnotifyInboundTransaction),
        E(201, "RemoveStartdMonitoring", RemoveStartdMonitoringInboundTransaction),
    };
#undef E
    return CommandTable::instance().registerCommands(entries);
}
