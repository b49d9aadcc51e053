// The requests of schedulers and commands to the resource manager, as they
// come after the header: the first byte picks a registration (202: its
// parameters, then the registration) or a query's parameters (31, 32,
// 207), read as the daemon reads them.
#include "fuzz/FuzzSupport.h"
#include "resmgr/commands/ReportBuffer.h"
#include "resmgr/commands/RegistrationInbound.h"
#include "resmgr/commands/UserCommand.h"
#include "runtime/model/QueryParms.h"
#include "runtime/model/RmRegistrationParms.h"
#include "runtime/model/SchedulerRegistration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quietLog();
    if (size == 0) return 0;
    std::vector<char> bytes(data + 1, data + size);
    auto stream = ReportBuffer::reader(bytes);
    if (data[0] % 2 == 0) {
        RmRegistrationParms *parms = nullptr;
        SchedulerRegistration *reg = nullptr;
        if (readRegistrationRequest(*stream, parms, reg)) {
            // What the daemon reads of them.
            volatile size_t n = parms->userName.length() + reg->id.length() + reg->hostname.length();
            (void)n;
            parms->deallocate();
            reg->deallocate();
        }
    } else if (QueryParms *parms = readQueryParms(*stream)) {
        volatile size_t n = parms->users.size() + parms->hosts.size() + parms->classes.size() +
                            parms->groups.size() + parms->jobIds.size() + parms->stepIds.size();
        (void)n;
        parms->deallocate();
    }
    return 0;
}
