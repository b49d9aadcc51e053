// The sample that the model's cross-process tests send and check: three
// machines with every field set, and a job with two steps, tasks, task
// instances, machine assignments, statuses with their dispatch usage, the
// owner's credentials and cluster information.
#pragma once

#include "runtime/model/Job.h"

namespace model_sample {

// The machine names of the sample.
extern const char *const kMachines[3];

// Registers the sample's machines (as a daemon's configuration would),
// their fields left as they are.
void registerMachines();
// Gives every registered sample machine its sample field values.
void fillMachines();
// Gives m the field values of the i-th sample machine.
void fillMachine(ZqMachine &m, int i);

// A new sample job (one reference for the caller) on the registered
// machines.
Job *buildJob();

}  // namespace model_sample
