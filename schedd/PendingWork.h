// Work that belongs to pieces of the daemon not built yet: the request is
// logged (job-flow category) and nothing is claimed to have been done.
#pragma once

#include "runtime/base/String.h"

void logNotAvailable(const char *what, const string &id);
