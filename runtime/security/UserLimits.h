// The per-user resource limits of a limits file in the system's format:
// lines "domain type item value" where domain is a user name, "@group" or
// "*", type is soft, hard or "-" (both), item one of core, data, fsize,
// memlock, nofile, rss, stack, cpu, nproc, as, locks, and value a number or
// unlimited/infinity/-1. Sizes are in KiB and cpu in minutes. A user's own
// line beats a group line, which beats "*"; among equals the later line
// wins. Other items and domains are not limits of a process and are
// ignored.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <vector>

#include "runtime/base/String.h"

struct UserLimit {
    int resource;  // RLIMIT_*
    bool hasSoft = false;
    bool hasHard = false;
    rlim_t soft = 0;
    rlim_t hard = 0;
};

// The limits of the user (by name and groups) from the file's text.
std::vector<UserLimit> userLimitsFrom(const string &text, const string &userName,
                                      const std::vector<string> &groupNames);
