/*
 * Sends one ReturnData to the API port it names and waits for an integer in reply. The transaction
 * holds a reference to the data from construction to destruction, across queueing and sending.
 * do_command leaves 1 in status_ when the whole exchange worked, else 0.
 */
#include "runtime/process/RemoteReturnDataOutbound.h"

#include "runtime/base/Log.h"
#include "runtime/model/ReturnData.h"
#include "runtime/process/Routes.h"
#include "runtime/stream/ZqStream.h"

namespace {
constexpr const char *kLabel = "RemoteReturnDataOutboundTransaction";
}  // namespace

RemoteReturnDataOutboundTransaction::RemoteReturnDataOutboundTransaction(ReturnData *data,
                                                                         const string &host)
    : RemoteReturnOutboundTransaction(kNumber, ZQ_SOCKET_STREAM, {host}, kLimit), data_(data) {
    data_->get_ref(kLabel);
    setRouteSource(ZQ_ROUTE_SCHEDD);
    setRouteTarget(ZQ_ROUTE_API);
}

RemoteReturnDataOutboundTransaction::~RemoteReturnDataOutboundTransaction() {
    data_->rel_ref(kLabel);
}

// The port comes from the data, but the machine from the caller.
int RemoteReturnDataOutboundTransaction::queueOn(const string &machine) {
    return Routes::queueTransaction(machine, "API", data_->socketport, this, socketType(),
                                    ZQ_ROUTE_API);
}

void RemoteReturnDataOutboundTransaction::do_command() {
    stream_->encode();
    // The record is ended only if the data was routed.
    status_ = data_->routeFastPath(*stream_) && stream_->endofrecord(1) ? 1 : 0;
    if (!status_) {
        dprintfx(D::ALWAYS, "(VARNOK) %s: Cannot send return data to %s port %d.\n", kLabel,
                 target().c_str(), data_->socketport);
        return;
    }
    int ack = 0;
    stream_->decode();
    // Success means that an integer arrived; its value does not affect status_.
    status_ = stream_->skiprecord() && stream_->route(ack) ? 1 : 0;
    if (status_) stream_->skiprecord();
}
