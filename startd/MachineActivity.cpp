/*
 * Reads load, free disk space and terminal idle times straight from Linux, keeping no state
 * between calls. Paths and the current time come in as parameters, and a failure comes back as a
 * marker value in the result itself. terminalsIdleTime folds the ttyIdleTime of the utmp logins
 * and of the configured devices into one minimum.
 */
#include "startd/MachineActivity.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "runtime/base/Log.h"

namespace {
constexpr uint64_t kMeasureFlag = 0x20000;
// The Linux utmp record: type at offset 0, terminal name at offset 8.
constexpr size_t kUtmpRecord = 384;
// The fread below copies kUtmpRecord bytes straight into a struct utmp, so a struct of another
// size would be overrun or only partly filled.
static_assert(sizeof(struct utmp) == kUtmpRecord);
constexpr short kUserProcess = USER_PROCESS;
}  // namespace

namespace MachineActivity {
float calc_load_avg(const string &procRoot) {
    const string path = procRoot + "/loadavg";
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return -1;
    float one = 0, five = 0, fifteen = 0;
    const int n = fscanf(f, "%f %f %f", &one, &five, &fifteen);
    fclose(f);
    return n == 3 ? one : -1;
}

int64_t calcDisk(const char *path) {
    struct statvfs fs {};
    if (statvfs(path, &fs) != 0) return -512;
    const unsigned long long kb =
        static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize / 1024;
    // Clamping before the cast keeps a huge count from turning negative. 1000 free kilobytes give
    // 488, and a full file system gives the same -512 as a failed statvfs.
    return static_cast<int64_t>(std::min<unsigned long long>(kb, INT64_MAX)) - 512;
}

int ttyIdleTime(const string &devDir, const string &name, int now) {
    const string path = devDir + "/" + name;
    struct stat st {};
    time_t accessed = 0;
    if (stat(path.c_str(), &st) == 0)
        accessed = st.st_atime;
    else
        dprintfx(kMeasureFlag, "Error on stat(%s,0x%llx), errno = %d\n", path.c_str(),
                 reinterpret_cast<unsigned long long>(&st), errno);
    const long long idle = static_cast<long long>(now) - accessed;
    // An access time later than now counts as no idle time at all.
    return idle < 0 ? 0 : static_cast<int>(std::min<long long>(idle, INT_MAX));
}

int terminalsIdleTime(const string &utmpPath, const string &devDir,
                      const std::vector<string> &devices, int now) {
    FILE *f = fopen(utmpPath.c_str(), "r");
    if (!f) {
        dprintfx(D::ALWAYS, "fopen failure of %s\n", utmpPath.c_str());
        dprintfx(D::ALWAYS, "Cannot calculate user idle time\n");
        return -1;
    }
    int m = INT_MAX;
    struct utmp record {};
    // A cut last record is no record.
    while (fread(&record, kUtmpRecord, 1, f) == 1) {
        if (record.ut_type != kUserProcess) continue;
        // A terminal name that fills ut_line has no terminating zero, hence the bounded length.
        const string line(record.ut_line, strnlen(record.ut_line, sizeof record.ut_line));
        m = std::min(m, ttyIdleTime(devDir, line, now));
    }
    fclose(f);
    for (const string &device : devices) {
        if (device.empty()) continue;
        const int t = ttyIdleTime(devDir, device, now);
        dprintfx(kMeasureFlag, "%s/%s idle %d seconds\n", devDir.c_str(), device.c_str(), t);
        m = std::min(m, t);
    }
    return m;
}
}  // namespace MachineActivity
