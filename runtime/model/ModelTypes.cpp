/*
 * Fills the context factory's tables by calling the registration function of each model file and
 * of the configuration classes, once per process.
 */
#include "runtime/model/ModelTypes.h"

#include <mutex>

#include "runtime/config/ConfigTypes.h"

void registerModelTypes() {
    static std::once_flag once;
    // A thread that arrives while the first call is still running waits here, so no caller returns
    // before the tables are filled. A registration function must not call registerModelTypes
    // itself, since it would wait on its own flag.
    std::call_once(once, [] {
        registerMachineTypes();
        registerMachineGroupInstanceTypes();
        registerJobTypes();
        registerStepTypes();
        registerStepVarsTypes();
        registerTaskTypes();
        registerNetworkUsageTypes();
        registerSwitchTableTypes();
        registerNodeTypes();
        registerStatusTypes();
        registerDispatchUsageTypes();
        registerClusterAttributeTypes();
        registerClusterInfoTypes();
        registerHierarchicalTypes();
        registerSchedulerRegistrationTypes();
        registerRmEventTypes();
        registerRmRegistrationParmsTypes();
        registerReservationTypes();
        registerReservationParmsTypes();
        registerQueryParmsTypes();
        registerModifyParmsTypes();
        registerRmStartJobStepParmsTypes();
        registerFairShareTypes();
        registerCredentialTypes();
        registerConfigTypes();
    });
}
