// The topology file of zqrconfig -i -t: the input is the file; it is split
// into the temporary configuration and administration files, which are
// then read as the configuration files they are.
#include <string>

#include "commands/TopologySplit.h"
#include "fuzz/FuzzSupport.h"
#include "runtime/config/ConfigReport.h"
#include "runtime/config/ZqConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quietLog();
    static const std::string dir = fuzz::scratchDir();
    const std::string topology = dir + "/cluster.cfg", config = dir + "/Tarv_config",
                      admin = dir + "/Tarv_admin";
    fuzz::writeFile(topology, data, size);
    fuzz::writeFile(config, "", 0);
    fuzz::writeFile(admin, "", 0);
    fuzz::writeFile(dir + "/Tarv.cfg", "TarvConfig = Tarv_config\n", 25);
    gen_tmp_configs(topology.c_str(), config.c_str(), admin.c_str());
    auto *configuration = new ZqConfig;
    ConfigReport report;
    configuration->read((dir + "/Tarv.cfg").c_str(), report, ZqConfig::ReadFrom::Files);
    configuration->deallocate();
    return 0;
}
