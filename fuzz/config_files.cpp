// The configuration readers: the master configuration file, the global
// configuration file and the administration file, written beside each
// other and read as a daemon reads its configuration (keywords, references
// and stanzas built into the configuration objects). The input is the
// three files separated by NUL bytes.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "runtime/config/ConfigReport.h"
#include "runtime/config/ZqConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quietLog();
    static const std::string dir = fuzz::scratchDir();
    static const char *const names[] = {"Tarv.cfg", "Tarv_config", "Tarv_admin"};
    const char *at = reinterpret_cast<const char *>(data);
    const char *end = at + size;
    for (int i = 0; i < 3; ++i) {
        const char *stop = i < 2 ? static_cast<const char *>(std::memchr(at, '\0', end - at)) : end;
        if (!stop) stop = end;
        fuzz::writeFile(dir + "/" + names[i], at, static_cast<size_t>(stop - at));
        at = stop < end ? stop + 1 : end;
    }
    auto *config = new ZqConfig;
    ConfigReport report;
    config->read((dir + "/Tarv.cfg").c_str(), report, ZqConfig::ReadFrom::Files);
    config->deallocate();
    return 0;
}
