/*
 * Ties the transaction numbers that reach the master to the classes that serve them, and hands the
 * list to the process-wide command table. Each entry pairs a number and a name with the
 * CommandDriver run function made for one class, so the number alone decides which do_command
 * handles a request. Three numbers get placeholder classes built here on PendingCommand, which
 * keeps them registered under their own names.
 */
#include "master/commands/MasterCommandTable.h"

#include "master/commands/ConfigServiceCommands.h"
#include "master/commands/ControlCommand.h"
#include "master/commands/ManagerNotices.h"
#include "master/commands/RoleCommands.h"
#include "master/commands/SmallServices.h"

#include "runtime/net/CommandDriver.h"
#include "runtime/net/CommandTable.h"
#include "runtime/process/PendingCommand.h"

// The inherited constructors let each class be built just as its base is. Separate types, rather
// than one shared one, give each number its own CommandDriver instantiation.
#define MASTER_PENDING(Name) \
    class Name : public PendingCommand<InboundTransAction> { \
      public: \
        using PendingCommand<InboundTransAction>::PendingCommand; \
    };

MASTER_PENDING(MasterCkptOrderInboundTransaction)
MASTER_PENDING(HierarchicalFailureIn)
MASTER_PENDING(HierarchicalMessageIn)
#undef MASTER_PENDING

int registerMasterCommands() {
// The number must match the one its sender uses: CMnotifyStreamCommandOut sends 67, so entry 67
// names CMnotifyCommandIn.
#define E(n, name, T) {n, name, CommandDriver<T>::run}
    // Static storage keeps the entries alive after the function returns. Adding or removing one
    // means changing kMasterCommandCount as well.
    static const CommandRegistration entries[] = {
        E(13, "ConfigStats", ZqConfigStatsInboundTx),
        E(15, "GetScheddListTx", GetScheddListInboundTransaction),
        E(36, "ProtocolReset", MasterProtocolResetCommand),
        E(66, "CMtimeout", CMtimeoutCommand),
        E(67, "CMnotify", CMnotifyCommandIn),
        E(68, "CMheartbeat", CMheartbeatCommandIn),
        E(69, "CMrequest", CMrequestCommandIn),
        E(70, "CMretiring", CMretiringCommandIn),
        E(71, "Control", ControlCommand),
        E(79, "RawCfgCmd", InboundRawConfiguratorTransAction),
        E(94, "CkptOrder", MasterCkptOrderInboundTransaction),
        E(102, "HierarchicalFailure", HierarchicalFailureIn),
        E(103, "HierarchicalMessage", HierarchicalMessageIn),
        E(121, "DisableSavelog", DisableSavelogCommandIn),
        E(189, "RegMgrNotify", RegMgrnotifyCommandIn),
        E(192, "RESDtimeout", RESDtimeoutCommand),
        E(193, "RESDnotify", RESDnotifyCommandIn),
        E(194, "RESDheartbeat", RESDheartbeatCommandIn),
        E(195, "RESDrequest", RESDrequestCommandIn),
        E(196, "RESDretiring", RESDretiringCommandIn),
        E(197, "RegMgrTimeout", RegMgrtimeoutCommand),
        E(198, "RegMgrHeartbeat", RegMgrheartbeatCommandIn),
        E(199, "RegMgrRequest", RegMgrrequestCommandIn),
        E(200, "RegMgrRetiring", RegMgrretiringCommandIn),
        E(224, "DeregisterHostCmd", DeregisterHostCommandIn),
    };
#undef E
    return CommandTable::instance().registerCommands(entries);
}
