/*
 * Builds the daemon's dispatch table: each row ties a transaction number and a registered name to
 * the driver instantiated for one inbound class, and the array is handed to the process's single
 * CommandTable. The aliases and the macro at the top supply classes for commands that have no
 * handler of their own. Registration only stores the rows; the work is done later, when a driver
 * runs its class. A new command needs a row here, an inbound class and a higher
 * kStartdCommandCount, which now agrees with the 42 rows.
 */
#include "startd/commands/StartdCommandTable.h"

#include "runtime/net/CommandDriver.h"
#include "runtime/net/CommandTable.h"
#include "runtime/net/HierarchicalCommunique.h"
#include "startd/commands/AdapterCommands.h"
#include "startd/commands/ControlCommands.h"
#include "startd/commands/InitiateExecInbound.h"
#include "startd/commands/JobOrderCommands.h"
#include "startd/commands/LimitCommands.h"
#include "startd/commands/ManagerNotices.h"
#include "startd/commands/PassSocketCommands.h"
#include "startd/commands/NetworkTableCommands.h"
#include "startd/commands/StartdTransActions.h"
#include "startd/commands/StartOrders.h"
#include "startd/commands/StatusCommands.h"
#include "startd/commands/StepCommands.h"
#include "startd/commands/TreeReports.h"
#include "startd/commands/XEventCommand.h"

namespace {
using Startd = InboundStartd;
using User = InboundUserCmd;
using Any = InboundTransAction;
using UserAlways = AlwaysAdmitted<InboundUserCmd>;
using StartdAlways = AlwaysAdmitted<InboundStartd>;
}  // namespace

// Makes a distinct class for a number, since CommandDriver is instantiated by type. The inherited
// constructors leave the driver free to build it like a hand-written command, and Base is the
// transaction class that PendingCommand is built on.
#define STARTD_COMMAND(Name, Base) \
    class Name : public PendingCommand<Base> { \
      public: \
        using PendingCommand<Base>::PendingCommand; \
    };

// The two checkpoint commands name the plain InboundTransAction, while MoveSpoolJobs names
// InboundStartd, the base whose filter turns work away during a shutdown.
STARTD_COMMAND(StartdCkptUpdateInboundTransaction, Any)
STARTD_COMMAND(StartdCkptOrderInboundTransaction, Any)
STARTD_COMMAND(MoveSpoolJobsInboundTransaction, Startd)

int registerStartdCommands() {
// E(3, "JobStart", JobStartInboundTransaction) becomes {3, "JobStart",
// CommandDriver<JobStartInboundTransaction>::run}. The macro is undefined after the array so that
// so short a name does not leak.
#define E(n, name, T) {n, name, CommandDriver<T>::run}
    // Static, so the rows outlive this call. They are not in numeric order, so look through the
    // whole list before giving out a number.
    static const CommandRegistration entries[] = {
        E(28, "XEvent", XEventCommand),
        E(3, "JobStart", JobStartInboundTransaction),
        E(64, "InitiateExec", InitiateExecInboundCommand),
        E(55, "VerifyJob", VerifyJobCommand),
        E(56, "VacateJob", VacateJobCommand),
        E(53, "KillJob", KillJobCommand),
        E(45, "DrainStartd", DrainInboundTransaction),
        E(85, "DrainClass", DrainClassInboundTransaction),
        E(47, "FlushStartd", FlushInboundTransaction),
        E(48, "SuspendStartd", SuspendInboundTransaction),
        E(46, "ResumeStartd", ResumeInboundTransaction),
        E(86, "ResumeClass", ResumeClassInboundTransaction),
        E(76, "PassOpenSocketStartd", PassOpenSocketCommand),
        E(130, "SpawnParallelTaskManager", SpawnParallelTaskManagerInboundTransaction),
        E(61, "AcctEventStartd", AcctEventCommand),
        E(67, "CMnotifyStartd", CMnotifyCommand),
        E(189, "RegMgrNotifyStartd", RegMgrNotifyCommand),
        E(193, "RESDnotifyStartd", RESDnotifyCommand),
        E(88, "SendJobStepCmd", SendJobStepInboundTransaction),
        E(129, "AvailableStarterCmd", AvailableStarterInboundTransaction),
        E(63, "JobStatus", StatusUpdateInboundTransaction),
        E(89, "CompleteJob", CompleteJobInboundCommand),
        E(90, "StepLimitCmd", StepLimitCommand),
        E(80, "SendContextCmd", RequestUpdateInboundTransaction),
        E(50, "VerifyStartdCmd", VerifyActiveInboundTransaction),
        E(17, "RmStartdFilesTx", RmStartdFilesInboundTransaction),
        E(92, "SwitchTableFailureCmd", SwitchTableFailureInboundTransaction),
        E(95, "JobPreempt", JobPreemptCommand),
        E(96, "JobResume", JobResumeCommand),
        E(93, "CkptUpdate", StartdCkptUpdateInboundTransaction),
        E(94, "CkptOrder", StartdCkptOrderInboundTransaction),
        E(97, "QueryRxbStatCmd", RxbStatCommand),
        E(31, "queryJobs", QueryJobInboundTransaction),
        E(117, "UserTasksTerminatedTx", UserTasksTerminatedInboundTransaction),
        E(35, "ExtendWallClockLimits", ExtendWallClockLimitsInboundTransaction),
        E(156, "MoveSpoolJobsCmd", MoveSpoolJobsInboundTransaction),
        E(103, "HierarchicalMessageCmd", StartdHierarchicalMessageIn),
        E(158, "HierarchicalStatusCmd", HierarchicalStatusUpdateInboundTransaction),
        E(160, "HierarchicalAcctCmd", HierarchicalAcctUpdateInboundTransaction),
        E(167, "SpawnMpichParallelTaskCmd", SpawnMpichParallelTaskInboundTransaction),
        E(190, "AdapterHeartbeatCmd", AdapterHeartbeatInboundTransaction),
        E(212, "NetworkTableCmd", NetworkTableInboundTransaction),
    };
#undef E
    // The array is passed whole, without a count or an end row, so a new row needs no other change
    // in this function.
    return CommandTable::instance().registerCommands(entries);
}
