// The registration of the model's classes with the context factory and the
// name tables of the logs. The context factory (and the name look-ups)
// run it once on first use, so every program that decodes an object gets
// every class, whatever parts of the static library it links. Each class's
// file defines its own registration function; this one calls them all.
//
// A registration gives a type code its built-in allocator only when none
// is set yet, so a daemon's factory installed before the first use stays.
#pragma once

// Registers every model class and the configuration classes; runs once per
// process, later calls return at once.
void registerModelTypes();

// The registration functions of the model's files.
void registerMachineTypes();
void registerMachineGroupInstanceTypes();
void registerJobTypes();
void registerStepTypes();
void registerStepVarsTypes();
void registerTaskTypes();
void registerNetworkUsageTypes();
void registerSwitchTableTypes();
void registerNodeTypes();
void registerStatusTypes();
void registerDispatchUsageTypes();
void registerClusterAttributeTypes();
void registerClusterInfoTypes();
void registerHierarchicalTypes();
void registerSchedulerRegistrationTypes();
void registerRmEventTypes();
void registerRmRegistrationParmsTypes();
void registerReservationTypes();
void registerReservationParmsTypes();
void registerQueryParmsTypes();
void registerModifyParmsTypes();
void registerRmStartJobStepParmsTypes();
void registerFairShareTypes();
void registerCredentialTypes();
