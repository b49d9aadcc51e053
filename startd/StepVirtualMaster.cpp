// The virtual address of a checkpointable parallel step's master task: it
// becomes one more address of the parallel environment's host, so that the
// master is known by it wherever it is restarted.
#include <arpa/inet.h>

#include "runtime/base/Catalog.h"
#include "runtime/base/Error.h"
#include "runtime/base/Log.h"
#include "runtime/model/Machine.h"
#include "startd/StartdStep.h"

namespace {
[[noreturn]] void internalError(const char *what, int line) {
    const char *format = Catalog::format(
        1, 14, "%1$s: 7613-020 Internal error: %2$s (file: %3$s line: %4$d).\n");
    throw new ZqError(14, string::format(format, programName(), what, "startd/StartdStep", line)
                              .c_str());
}
}  // namespace

void StartdStep::setupVirtualMaster() {
    const char *prog = programName();
    dprintfx(0x8200, "%s: Master VIP is %s.\n", prog, masterVirtualAddress.c_str());
    dprintfx(0x8200, "%s: QEL Hostname is %s.\n", prog, parallelEnvHost.c_str());
    in_addr addr{};
    if (inet_pton(AF_INET, masterVirtualAddress.c_str(), &addr) != 1)
        internalError("inet_pton call failed", 6248);
    if (!Machine::add_aux_in_addr(parallelEnvHost, addr))
        internalError("Cannot add address to Machine BTrees", 6255);
}
