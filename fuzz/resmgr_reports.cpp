// The machine reports the resource manager buffers and applies: the first
// byte picks the job-queue daemon's report, the execution daemon's or the
// adapter list; the rest is the report's bytes as they came (a StartdInfo:
// the machine group instance, then the machine).
#include "fuzz/FuzzSupport.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/commands/ReportBuffer.h"
#include "runtime/config/ZqMachineStanza.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quietLog();
    if (size == 0) return 0;
    std::vector<char> bytes(data + 1, data + size);
    auto stream = ReportBuffer::reader(bytes);
    auto *m = new ResMgrMachine;
    m->setName("fuzz.example");
    // Configured as a machine of the implicit group, as the daemon's are.
    ZqMachineStanza stanza(string("fuzz.example"));
    m->configure(stanza);
    // The job-queue daemon is up: a report can take it down (an event that
    // goes, without the daemon) but never queues a registration list.
    m->set_schedd_state(0);
    m->setFlag(ResMgrMachine::kScheddUp, true);
    switch (data[0] % 3) {
        case 0: m->scheddInfo(*stream); break;
        case 1: m->startdInfo(*stream); break;
        default: m->sendAllAdapters(*stream); break;
    }
    delete m;
    return 0;
}
