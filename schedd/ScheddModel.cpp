/*
 * Points the runtime's factories at this daemon's own classes, so it has to run before the runtime
 * builds its first step, job, machine or tree command; an object made earlier would be of whatever
 * class its factory gave then.
 */
#include "schedd/ScheddModel.h"

#include "runtime/security/CredentialPool.h"
#include "schedd/LmClusterAttribute.h"
#include "schedd/LmJob.h"
#include "schedd/LmStep.h"
#include "schedd/ScheddJobCmd.h"
#include "schedd/ScheddJobStartOrder.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddMasterPort.h"

void installScheddModel() {
    Step::_allocFcn = LmStep::createLmStep;
    Job::_allocFcn = LmJob::createLmJob;
    Machine::_allocFcn = ScheddMachine::allocateMachine;
    JobStartOrder::_allocFcn = ScheddJobStartOrder::allocScheddJobStartOrder;
    HierJobCmd::_allocFcn = ScheddJobCmd::allocScheddJobCmd;
    HierMasterPort::_allocFcn = ScheddMasterPort::allocScheddMasterPort;
    // The daemon keeps every queued job: jobs of one user share one
    // credential object.
    CredentialPool::enable();
    // Cluster attributes are registered under their context type code instead of through an
    // _allocFcn.
    ContextFactory::add_context_allocator(
        ZQ_TYPE_CLUSTER_ATTRIBUTE, []() -> Context * { return LmClusterAttribute::createNew(); });
}
