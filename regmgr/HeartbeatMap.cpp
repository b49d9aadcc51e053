/*
 * Works out which of the region manager's addresses an execution daemon should beat to and sends
 * it the result. interfacesOf() turns a machine's adapter list into plain interface records,
 * build() pairs two such lists by subnet, and AdapterHeartbeatMap carries the finished map over a
 * stream and waits for the reply. The transaction holds its map by value, so the caller's lists
 * may go once build() returns.
 */
#include "regmgr/HeartbeatMap.h"

#include "runtime/base/Log.h"
#include "runtime/config/ConfigTypes.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/stream/ZqStream.h"

HeartbeatMap HeartbeatMap::build(const std::vector<AdapterStatusTree::Interface> &theirs,
                                 const std::vector<AdapterStatusTree::Interface> &own, int port,
                                 int interval) {
    HeartbeatMap map;
    map.port = port;
    map.interval = interval;
    for (const AdapterStatusTree::Interface &t : theirs) {
        const uint32_t subnet = AdapterStatusTree::subnetOf(t.address, t.netmask);
        // Zero means no usable subnet. Dropping it here also keeps two interfaces with unusable
        // addresses from matching each other on 0 in the inner loop.
        if (subnet == 0) {
            if (logWants(D::GENERAL))
                dprintfx(D::HEARTBEAT,
                         "HB: getSubnet() failed. Unable to determine subnet id for %s.\n",
                         t.address.c_str());
            continue;
        }
        for (const AdapterStatusTree::Interface &o : own) {
            if (AdapterStatusTree::subnetOf(o.address, o.netmask) != subnet) continue;
            if (logWants(D::GENERAL))
                dprintfx(D::HEARTBEAT, "HB: matchSubnet(%s, %s) success. inserting %s and %s.\n",
                         AdapterStatusTree::dotted(subnet).c_str(),
                         AdapterStatusTree::dotted(subnet).c_str(), t.address.c_str(),
                         o.address.c_str());
            map.pairs.emplace_back(t.address, o.address);
        }
    }
    return map;
}

void HeartbeatMap::dump() const {
    if (!logWants(D::JOBFLOW)) return;
    dprintfx(D::JOBFLOW, "HB: heartbeat map: port %d, interval %d, %zu pair(s)\n", port, interval,
             pairs.size());
    for (const auto &[theirs, own] : pairs)
        dprintfx(D::JOBFLOW, "HB:   %s -> %s\n", theirs.c_str(), own.c_str());
}

std::string interfaceNameOf(const ZqAdapter &adapter) {
    const string &name = adapter.interfaceName().empty() ? adapter.adapterName() : adapter.interfaceName();
    return name.c_str();
}

std::vector<AdapterStatusTree::Interface> interfacesOf(ZqMachine &machine) {
    std::vector<AdapterStatusTree::Interface> out;
    UiList<ZqAdapter>::cursor_t c = nullptr;
    for (ZqAdapter *a = machine.adapters().next(c); a; a = machine.adapters().next(c)) {
        if (a->isKindOf(ConfigType::AGGREGATE_ADAPTER)) continue;
        out.push_back({machine.name().c_str(), interfaceNameOf(*a).c_str(),
                       a->interfaceAddress().c_str(), a->interfaceNetmask().c_str()});
    }
    return out;
}

AdapterHeartbeatMap::AdapterHeartbeatMap(HeartbeatMap map)
    : OutboundTransAction(190, ZQ_SOCKET_STREAM), map_(std::move(map)) {
    setRouteSource(ZQ_ROUTE_REGMGR);
    setRouteTarget(ZQ_ROUTE_STARTD);
}

// The order on the stream is map, end of record, then the reply. A step that fails sets status_ to
// 0 and skips the rest; 1 is set only after the reply has been read, whatever number it holds.
void AdapterHeartbeatMap::do_command() {
    dprintfx(D::COMMAND, "AdapterHeartbeatMap OutboundTransaction\n");
    stream_->encode();
    if (!map_.route(*stream_)) {
        dprintfx(D::ALWAYS, "AdapterHeartbeatMap: Failed to send heartbeat map to startd.\n");
        status_ = 0;
        return;
    }
    if (!stream_->endofrecord(1)) {
        dprintfx(D::ALWAYS, "AdapterHeartbeatMap: Failed to send endofrecord to startd.\n");
        status_ = 0;
        return;
    }
    int ack = -1;
    if (!receive_ack(ack)) {
        dprintfx(D::ALWAYS, "AdapterHeartbeatMap: Failed to receive acknowledgement.\n");
        status_ = 0;
        return;
    }
    status_ = 1;
}
