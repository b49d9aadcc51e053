// The resource manager's "scheduler_registrations" file as found on disk:
// loaded at start-up, then a registration added (the file read again and
// written back) and one removed.
#include <cstdlib>

#include "fuzz/FuzzSupport.h"
#include "resmgr/RmdSchedulerRegistrationManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quietLog();
    static const std::string dir = fuzz::scratchDir();
    fuzz::removeFile(dir + "/scheduler_registrations.tmp");
    fuzz::writeFile(dir + "/scheduler_registrations", data, size);
    rmdSchedulerRegistrationManager m;
    m.setSpoolDirectory(string(dir.c_str()));
    m.writeLock("fuzz");
    m.loadSchedulerRegistrations();
    auto *reg = new SchedulerRegistration;
    reg->get_ref("fuzz");
    reg->id = string("fuzz.new");
    reg->hostname = string("node1");
    reg->port = 9999;
    m.addSchedulerRegistration(reg);
    // The registration added is in the list the file now holds.
    if (!m.getSchedulerRegistration(string("fuzz.new"))) std::abort();
    m.removeSchedulerRegistration(string("fuzz.new"));
    m.unLock("fuzz");
    reg->rel_ref("fuzz");
    return 0;
}
