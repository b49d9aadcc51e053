// The resource manager's "keys" file as found on disk: loaded at start-up,
// then a first-time name asked for (which re-reads a damaged file or
// writes the list back with the new set), then the same name again.
#include <cstdlib>

#include "fuzz/FuzzSupport.h"
#include "resmgr/JobKeySetManager.h"
#include "runtime/sync/Semaphore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quietLog();
    static const std::string dir = fuzz::scratchDir();
    fuzz::removeFile(dir + "/keys.tmp");
    fuzz::writeFile(dir + "/keys", data, size);
    JobKeySetManager m;
    m.setSpoolDirectory(string(dir.c_str()));
    SemaphoreWriteGuard hold(m.lock());
    m.loadJobKeySets();
    JobKeySet *fresh = m.getJobKeySet("fuzz.new");
    // A set answered is a range of its own, never one the file held.
    if (fresh && (fresh->_job_key_range_start < JobKeySetManager::kFirstStart ||
                  fresh->_job_key_range_start % JobKeySetManager::kRangeSize != 0))
        std::abort();
    m.getJobKeySet("fuzz.new");
    return 0;
}
