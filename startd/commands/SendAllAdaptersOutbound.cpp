#include "startd/commands/SendAllAdaptersOutbound.h"

#include "runtime/base/Log.h"
#include "runtime/stream/ZqStream.h"

SendAllAdaptersOutboundTransaction::SendAllAdaptersOutboundTransaction(int kind,
                                                                       const string &machine)
    : OutboundTransAction(120, ZQ_SOCKET_STREAM), kind_(kind), machine_(machine) {
    dprintfx(0x100000, "SendAllAdapters: Preparing machine object buffer with adapter list.\n");
}

const char *SendAllAdaptersOutboundTransaction::targetName() const {
    switch (kind_) {
        case 11: return "Region Manager";
        case 12: return "Resource Manager";
        default: return "Central Manager";
    }
}

void SendAllAdaptersOutboundTransaction::do_command() {
    dprintfx(0x100000, "SendAllAdapters: Sending machine object buffer with adapter list to %s.\n",
             targetName());
    stream_->encode();
    if (!stream_->route(machine_)) {
        dprintfx(D::ALWAYS, "SendAllAdapters: Failed to send machine's adapter list to %s.\n",
                 targetName());
        status_ = 0;
        return;
    }
    if (!stream_->endofrecord(1)) {
        dprintfx(D::ALWAYS, "SendAllAdapters: Failed to send endofrecord to %s.\n", targetName());
        status_ = 0;
        return;
    }
    status_ = 1;
}

int SendAllAdaptersOutboundTransaction::reInit(int) {
    if (retries_ >= kRetryLimit) return kGiveUp;
    ++retries_;
    return kRetry;
}
