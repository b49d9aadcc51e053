// The execution daemon's reading of the process file system: the bytes
// are one process's stat file, read by a walk of the process table, and
// the walked process's tree is summed as a starter's.
#include <sys/stat.h>

#include <vector>

#include "fuzz/FuzzSupport.h"
#include "startd/ProcessTable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quietLog();
    static const std::string root = fuzz::scratchDir() + "/proc";
    static const bool made = [] {
        mkdir(root.c_str(), 0755);
        return mkdir((root + "/7").c_str(), 0755) == 0;
    }();
    (void)made;
    std::vector<char> content(data, data + size);
    fuzz::writeFile((root + "/7/stat").c_str(), content);
    _ProcInfo info;
    ProcessTable::setFieldsFromStat(info, reinterpret_cast<const char *>(data), size);
    static ProcessTable table;
    if (table.walk_tree(string(root.c_str())))
        for (const ProcessTableEntry &e : table.entries()) {
            Rusage starter, job;
            table.collect_job_usage(e, starter, job, 1.5f);
        }
    return 0;
}
