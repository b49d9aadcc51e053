/*
 * Marks the stream's route context and hands the start order to the daemon, failing it when there
 * is none.
 */
#include "schedd/commands/JobStartInbound.h"

#include "runtime/stream/ZqStream.h"
#include "schedd/LmDaemon.h"

namespace {
// Source kind central manager (3), target kind job-queue daemon (2).
constexpr uint32_t kFromCmToSchedd = 0x32000000;
}  // namespace

void JobStartInboundTransaction::do_command() {
    ZqStream &s = stream();
    // Swaps only the top byte: 0x11000005 becomes 0x32000005.
    s.routeContext = (routeFlag() & 0xFFFFFF) | kFromCmToSchedd;
    LmDaemon *daemon = LmDaemon::theLmDaemon;
    if (!daemon) {
        status_ = 0;
        return;
    }
    daemon->jobStartCommand(s, transactionNumber());
}
