/*
 * Sends the region manager's three notices over stream sockets. Two of them carry nothing but an
 * end of record, while the third looks up its region in the configuration and routes it as an
 * element before the end of record. Each constructor marks the region manager as the route's
 * source, and each do_command leaves zero in status_ for a failure and nonzero for success.
 */
#include "regmgr/commands/RegMgrNotices.h"

#include "runtime/base/Log.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/config/ZqRegion.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/net/Socket.h"
#include "runtime/stream/ZqStream.h"

RegMgrNotifyOutboundTransAction::RegMgrNotifyOutboundTransAction()
    : OutboundTransAction(189, ZQ_SOCKET_STREAM) {
    setRouteSource(ZQ_ROUTE_REGMGR);
}

void RegMgrNotifyOutboundTransAction::do_command() {
    stream_->encode();
    status_ = stream_->endofrecord(1) ? 1 : 0;
}

RegMgrInfoOutboundTransAction::RegMgrInfoOutboundTransAction()
    : OutboundTransAction(208, ZQ_SOCKET_STREAM) {
    setRouteSource(ZQ_ROUTE_REGMGR);
}

void RegMgrInfoOutboundTransAction::do_command() {
    stream_->encode();
    status_ = stream_->endofrecord(1) ? 1 : 0;
}

RegMgrnotifyRESDOutboundTransaction::RegMgrnotifyRESDOutboundTransaction(std::string region)
    : OutboundTransAction(189, ZQ_SOCKET_STREAM), region_(std::move(region)) {
    setRouteSource(ZQ_ROUTE_REGMGR);
}

void RegMgrnotifyRESDOutboundTransaction::do_command() {
    static const char *const label = "virtual void RegMgrnotifyRESDOutboundTransaction::do_command()";
    dprintfx(D::COMMAND, "RegMgrnotifyRESDOutboundTransaction\n");
    // The lookup is made at each send and not in the constructor, which keeps only the name, so a
    // repeated try uses the configuration as it then stands.
    ZqCluster *c = ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
    ZqRegion *region = c ? c->getRegion(string(region_.c_str())) : nullptr;
    if (!region) {
        dprintfx(D::ALWAYS, "%s: The region %s is not defined in the configuration; it is not announced.\n",
                 label, region_.c_str());
        // This flag makes reInit answer kGiveUp; a stream failure leaves it false and is tried
        // again.
        regionMissing_ = true;
        status_ = 0;
        return;
    }
    dprintfx(D::GENERAL, "%s: notify resource manager that %s is the manager of region %s\n", label,
             Socket::localHostName().c_str(), region_.c_str());
    stream_->encode();
    Element *element = region;
    status_ = stream_->route(element);
    // Released before status_ is looked at, so the failure path gives the reference back too.
    region->rel_ref(label);
    if (!status_) {
        dprintfx(D::ALWAYS, "RegMgrnotifyRESDOutboundTransaction: Failed to send ZqRegion object.\n");
        return;
    }
    status_ = stream_->endofrecord(1);
    if (!status_) dprintfx(D::ALWAYS, "RegMgrnotifyRESDOutboundTransaction: Failed to send endofrecord.\n");
}
