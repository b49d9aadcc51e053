// The execution daemon's machine measurements: the bytes, cut at each
// 0xff byte, are /proc's meminfo, stat, vmstat and loadavg and the utmp
// file, read as a memory sample, the load average and the terminals' idle
// time are.
#include <sys/stat.h>
#include <sys/time.h>

#include <vector>

#include "fuzz/FuzzSupport.h"
#include "startd/MachineActivity.h"
#include "startd/MemorySamples.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quietLog();
    static const std::string root = fuzz::scratchDir() + "/machine";
    static const bool made = mkdir(root.c_str(), 0755) == 0;
    (void)made;
    static const char *const files[] = {"meminfo", "stat", "vmstat", "loadavg", "utmp"};
    size_t start = 0;
    for (const char *file : files) {
        size_t end = start;
        while (end < size && data[end] != 0xff) ++end;
        std::vector<char> content(data + start, data + end);
        fuzz::writeFile((root + "/" + file).c_str(), content);
        start = end < size ? end + 1 : end;
    }
    static timeval now{1000, 0};
    now.tv_sec += 1;
    static MemorySamples samples(string(root.c_str()), [] { return now; });
    if (samples.read_proc_fs() == 0) {
        samples.calc_total_config_real_mem();
        samples.calc_large_page_size();
        samples.calc_total_large_page_real_mem();
        samples.calc_pages_paged_in();
        samples.calc_pages_paged_out();
    }
    MachineActivity::calc_load_avg(string(root.c_str()));
    MachineActivity::terminalsIdleTime(string((root + "/utmp").c_str()), string(root.c_str()),
                                       {string("loadavg")}, 2000000);
    return 0;
}
