// What the machine's users and load look like from Linux: the one-minute
// load average, the free space of a file system, and how long the
// terminals of logged-in users (and the configured activity devices)
// have gone untouched.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/base/String.h"

namespace MachineActivity {
// The one-minute load average of <procRoot>/loadavg; -1 when the file
// cannot be read or lacks its three averages.
float calc_load_avg(const string &procRoot);
// Free kilobytes of the file system that holds path, less 512; -512 when
// it cannot be asked.
int64_t calcDisk(const char *path);
// Seconds since the last access of <devDir>/<name> at now; a device that
// cannot be stat'ed was last accessed at time 0.
int ttyIdleTime(const string &devDir, const string &name, int now);
// The least idle time of the terminals of the user processes in the utmp
// file and of the non-empty devices; INT_MAX when there is none, -1 when
// the utmp file cannot be opened.
int terminalsIdleTime(const string &utmpPath, const string &devDir,
                      const std::vector<string> &devices, int now);
}  // namespace MachineActivity
