// What an API client's job-control request acts on, and whether the user
// its connection proved may act on it.
#pragma once

#include <vector>

#include "runtime/base/String.h"

class Job;
class LmDaemon;

namespace ApiJobTargets {
enum class Kind { Steps, Malformed, UnknownJob };

struct Targets {
    Kind kind = Kind::Malformed;
    // The step ids, in the job's step order for a job.
    std::vector<string> stepIds;
};

// A step id (host.job.step of a known job) is that one step; a job id
// (host.job) every step of the job. An id whose last part is not a number
// is malformed.
Targets of(LmDaemon &daemon, const string &id);

// Whether the proved user of the calling thread's connection owns job or
// is an administrator; a refusal is logged with who asked.
bool mayControl(const Job &job, const char *command);
}  // namespace ApiJobTargets
