// ProcessLimit: one process resource limit of a job step with the label
// its messages use ("cpu", "file", "data", ...): the step's limit record
// (a ZqLimit resource code, hard and soft values, -1 for none) turned
// into the process's setrlimit. The records of a step come in the order
// the starter applies them: CPU first, then the step's own order.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <vector>

#include "runtime/base/String.h"

struct ProcessLimit {
    int resource = 0;  // ZqLimit::Resource (CPU to STACK)
    int64_t hard = -1;
    int64_t soft = -1;

    // The label of the resource ("cpu", "core", "as", "data", "file",
    // "locks", "memlock", "nofile", "nproc", "rss", "stack").
    const char *label() const;
    // The Linux resource number, -1 for a resource that is not a process
    // limit.
    int rlimitResource() const;
    // Applies the limit to the calling process: an unset value leaves that
    // side as it is; a soft value above the hard one is lowered to it.
    // 0, or -1 with the reason in error.
    int set(const string &stepId, const char *program, string &error) const;

    // The labelled records of a step's limits (resource, hard, soft
    // triples), CPU first; records of other resources are left out.
    struct Raw {
        int resource;
        int64_t hard;
        int64_t soft;
    };
    static std::vector<ProcessLimit> ofStep(const std::vector<Raw> &limits);
};

// The Linux resource numbers of the eleven process resources in the order
// they are opened up: CPU, CORE, AS, DATA, FSIZE, LOCKS, MEMLOCK, NOFILE,
// NPROC, RSS, STACK.
const std::vector<int> &processLimitResources();
// The log name of a Linux resource number ("CPU", "FSIZE", ...).
const char *processLimitName(int rlimitResource);
