/*
 * Builds the daemon's table of inbound commands, in which each row ties a transaction number and a
 * printable name to the driver function for one handler class. registerScheddCommands hands the
 * rows to the process-wide CommandTable, so it has to run before these commands can be found
 * there. Handlers with no work of their own are defined here by SCHEDD_COMMAND as empty classes
 * over PendingCommand and a chosen base. The lock for the list of remote jobs being received also
 * lives here, created on demand and shared by the whole process.
 */
#include "schedd/commands/ScheddCommandTable.h"

#include <mutex>

#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/model/Machine.h"
#include "runtime/net/CommandDriver.h"
#include "runtime/net/CommandTable.h"
#include "runtime/net/HierarchicalCommunique.h"
#include "schedd/LmDaemon.h"
#include "schedd/commands/AdminInbound.h"
#include "schedd/commands/ApiJobControlInbound.h"
#include "schedd/commands/ClusterNoticesInbound.h"
#include "schedd/commands/CmJobControlInbound.h"
#include "schedd/commands/FairShareOrderInbound.h"
#include "schedd/commands/QueryInbound.h"
#include "schedd/commands/RemoteMailInbound.h"
#include "schedd/commands/RemoteReturnInbound.h"
#include "schedd/commands/ReservationInbound.h"
#include "schedd/commands/RmStartJobStepInbound.h"
#include "schedd/commands/GetJobidInbound.h"
#include "schedd/commands/JobArrival.h"
#include "schedd/commands/JobModifyInbound.h"
#include "schedd/commands/JobStartInbound.h"
#include "schedd/commands/SendCredentialsInbound.h"
#include "schedd/commands/SendExecutableInbound.h"
#include "schedd/commands/SendJobStepInbound.h"
#include "schedd/commands/StatusUpdateInbound.h"
#include "schedd/commands/AcctUpdateInbound.h"
#include "schedd/commands/HierarchicalStatusInbound.h"
#include "schedd/commands/MpichReadyInbound.h"
#include "schedd/commands/MpichTerminateInbound.h"
#include "schedd/commands/LocalScheddCommands.h"
#include "schedd/commands/MachineFailureInbound.h"
#include "schedd/commands/ManagerNoticeInbound.h"
#include "schedd/commands/ManagerRequests.h"
#include "schedd/commands/SchedulerRegistrationInbound.h"

namespace {
// Null until init has run. Nothing here deletes the semaphore, so a pointer obtained from lock
// stays valid for the rest of the process.
Semaphore *remoteJobListLock = nullptr;
std::once_flag remoteJobListOnce;
}  // namespace

bool RemoteJobInboundTransaction::InboundRemoteJobList::init() {
    // Several threads may call init at once: one creates the semaphore and the others wait until
    // it exists, so a second one is never made. If the creation throws, the flag stays unset and
    // the next call tries again.
    std::call_once(remoteJobListOnce, [] { remoteJobListLock = new Semaphore(1, 0); });
    return remoteJobListLock != nullptr;
}

// Hands out the pointer and creates nothing, so a caller needs a true result from init first.
Semaphore *RemoteJobInboundTransaction::InboundRemoteJobList::lock() { return remoteJobListLock; }

// Makes a named class that adds nothing but the inherited constructors. Each command needs its own
// type because CommandDriver is instantiated by class. The second argument chooses the base and
// with it the sender filter: CmBase brings the one that admits only the central manager, while
// AnyBase brings none of this daemon's filters.
#define SCHEDD_COMMAND(Name, Base) \
    class Name : public PendingCommand<Base> { \
      public: \
        using PendingCommand<Base>::PendingCommand; \
    };

using CmBase = InboundCmTransAction;
using AnyBase = InboundTransAction;
using LocalBase = InboundLocalTransAction;
using LocalWriter = ConfigurationWriter<InboundLocalTransAction, false>;
using Unlocked = WithoutThreadControl<InboundTransAction>;

// Adds no behaviour to ZqUserCommand. It passes the constructors on, so that the macro can build
// on it as on the other bases.
class ScheddUserCommand : public ZqUserCommand {
  public:
    using ZqUserCommand::ZqUserCommand;
};

// The base is the part to check when a line here changes: MoveJob and DistributeJob use the
// central manager's base, CkptOrder uses the user command, and the other twelve use the plain
// inbound base. The classes must be complete before the table below names them.
SCHEDD_COMMAND(CopyOutputFilesInboundTx, AnyBase)
SCHEDD_COMMAND(ScheddCkptUpdateInboundTransaction, AnyBase)
SCHEDD_COMMAND(ScheddCkptOrderInboundTransaction, ScheddUserCommand)
SCHEDD_COMMAND(SendJobMapInboundTransaction, AnyBase)
SCHEDD_COMMAND(LocalResourcesInboundTransaction, AnyBase)
SCHEDD_COMMAND(RemoteCmdInboundTransaction, AnyBase)
SCHEDD_COMMAND(ForwardRemoteJobInboundTransaction, AnyBase)
SCHEDD_COMMAND(QueryMClusterCmdInboundTransaction, AnyBase)
SCHEDD_COMMAND(ScheddRemoteCmdInboundTransaction, AnyBase)
SCHEDD_COMMAND(MoveJobInboundTransaction, CmBase)
SCHEDD_COMMAND(RemoveMovedJobInboundTransaction, AnyBase)
SCHEDD_COMMAND(ScheddRemoteCkptUpdateInboundTransaction, AnyBase)
SCHEDD_COMMAND(RemoveDuplicateRemoteJobInboundTransaction, AnyBase)
SCHEDD_COMMAND(MoveSpoolJobsInboundTransaction, AnyBase)
SCHEDD_COMMAND(DistributeJobInboundTransaction, CmBase)

int registerScheddCommands() {
// E(3, "JobStart", JobStartInboundTransaction) becomes {3, "JobStart",
// CommandDriver<JobStartInboundTransaction>::run}. The macro is undefined right after the table so
// that such a short name cannot replace text elsewhere.
#define E(n, name, T) {n, name, CommandDriver<T>::run}
    // Rows stand in ascending number order, which makes a number used twice easy to spot. Three
    // classes serve two numbers each: job start 3 and 110, sending all jobs 25 and 181, enabling
    // the negotiator queue 118 and 182. A change to one of these classes therefore alters both
    // commands. The 74 rows match kScheddCommandCount, which has to move with them. Static storage
    // keeps the rows valid after the function returns, whether or not the table copies them.
    static const CommandRegistration entries[] = {
        E(2, "MachineFailure", MachineFailureInboundTransaction),
        E(3, "JobStart", JobStartInboundTransaction),
        E(4, "JobFlags", JobFlagsInboundTransaction),
        E(5, "JobPrio", JobPrioInboundTransaction),
        E(6, "JobRemove", JobRemoveInboundTransaction),
        E(25, "SendAllJobs", SendAllJobsInboundTransaction),
        E(30, "GetJobid", GetJobidInboundTransaction),
        E(31, "Query", QueryInboundTransaction),
        E(34, "JobArrived", JobArrivedInboundTransaction),
        E(35, "JobModify", JobModifyInboundTransaction),
        E(45, "DrainSchedd", DrainInboundTransaction),
        E(46, "ResumeSchedd", ResumeInboundTransaction),
        E(47, "FlushSchedd", FlushInboundTransaction),
        E(49, "GetHistory", GetHistoryInboundTransaction),
        E(58, "CopyOutputFilesCmd", CopyOutputFilesInboundTx),
        E(59, "SendExecutable", SendExecutableInboundTransaction),
        E(60, "AcctUpdate", AcctUpdateInboundTransaction),
        E(63, "JobStatus", StatusUpdateInboundTransaction),
        E(65, "JobNotRun", JobNotrunInboundTransaction),
        E(67, "CM_Notify", CMnotifyInboundTransaction),
        E(71, "Purge", ControlInboundTransaction),
        E(72, "JobCheck", JobCheckInboundTransaction),
        E(81, "SendCredentials", SendCredentialsInboundTransaction),
        E(88, "SendJobStep", SendJobStepInboundTransaction),
        E(89, "CompleteJob", CompleteJobInboundTransaction),
        E(93, "CkptUpdate", ScheddCkptUpdateInboundTransaction),
        E(94, "CkptOrder", ScheddCkptOrderInboundTransaction),
        E(95, "JobPreempt", JobPreemptInboundTransaction),
        E(96, "JobResume", JobResumeInboundTransaction),
        E(102, "HierarchicalFailureCmd", HierarchicalFailureIn),
        E(108, "SendJobMapCmd", SendJobMapInboundTransaction),
        E(109, "LocalResourcesTx", LocalResourcesInboundTransaction),
        E(110, "ScaleAcrossDispatch", JobStartInboundTransaction),
        E(113, "ControlAccounting", ControlAccountingCommand),
        E(116, "RefetchJobsTx", RefetchJobsInboundTx),
        E(118, "EnableNegotiatorQueue", EnableNegotiatorQueueInboundTransaction),
        E(123, "MakeReservationCmd", MakeReservationInboundTransaction),
        E(124, "ChangeReservationCmd", ChangeReservationInboundTransaction),
        E(125, "RemoveReservationCmd", RemoveReservationInboundTransaction),
        E(126, "JobBindCmd", JobBindInboundTransaction),
        E(131, "SendAllReservationsCmd", SendAllReservationsInboundTransaction),
        E(133, "JobTerminate", JobTerminateInboundTransaction),
        E(135, "RemoteCmd", RemoteCmdInboundTransaction),
        E(136, "RemoteReturnCmd", RemoteReturnInboundTransaction),
        E(137, "RemoteJobCmd", RemoteJobInboundTransaction),
        E(138, "ForwardRemoteJobCmd", ForwardRemoteJobInboundTransaction),
        E(139, "RemoteMailCmd", RemoteMailInboundTransaction),
        E(141, "QueryMClusterCmd", QueryMClusterCmdInboundTransaction),
        E(142, "ScheddRemoteCmd", ScheddRemoteCmdInboundTransaction),
        E(143, "MoveJobCmd", MoveJobInboundTransaction),
        E(144, "RemoveMovedJobCmd", RemoveMovedJobInboundTransaction),
        E(145, "ControlReservationAccounting", ControlReservationAccountingCommand),
        E(146, "RemoteCkptUpdate", ScheddRemoteCkptUpdateInboundTransaction),
        E(148, "RemoveDuplicateRemoteJobCmd", RemoveDuplicateRemoteJobInboundTransaction),
        E(149, "ForwardMailCmd", ForwardMailInboundTransaction),
        E(152, "ClearJobQueueKeyCmd", ClearJobQueueKeyInboundTransaction),
        E(155, "FairShareOrderCmd", FairShareOrderInboundTransaction),
        E(156, "MoveSpoolJobsCmd", MoveSpoolJobsInboundTransaction),
        E(158, "HierarchicalStatusCmd", HierarchicalStatusUpdateInboundTransaction),
        E(160, "HierarchicalAcctCmd", HierarchicalAcctUpdateInboundTransaction),
        E(164, "MpichReadyCmd", MpichReadyInboundTransaction),
        E(166, "MpichTerminateStepCmd", MpichTerminateStepInboundTransaction),
        E(173, "DistributeJobCmd", DistributeJobInboundTransaction),
        E(181, "RemoteSendAllJobs", SendAllJobsInboundTransaction),
        E(182, "RemoteEnableNegotiatorQueue", EnableNegotiatorQueueInboundTransaction),
        E(187, "ClusterFailure", ClusterFailureInboundTransaction),
        E(193, "RESD_Notify", RESDnotifyInboundTransaction),
        E(204, "DeleteJob", JobDeleteInboundTransaction),
        E(205, "JobIdle", JobIdleInboundTransaction),
        E(210, "SchedulerRegistrationCmd", SchedulerRegistrationInboundTransaction),
        E(217, "RmJobStepStartCmd", RmStartJobStepInboundTransaction),
        E(220, "JobControlSigCmd", JobControlSignalInboundTransaction),
        E(221, "JobControlResumeCmd", JobControlResumeInboundTransaction),
        E(222, "JobControlPreempt", JobControlPreemptInboundTransaction),
    };
#undef E
    // The result is passed on unchanged, so a caller can compare it with kScheddCommandCount.
    return CommandTable::instance().registerCommands(entries);
}
