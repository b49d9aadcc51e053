/*
 * Registers the network statement of a step as a type that can be made by number, prints it for
 * logs, and routes its fields in one fixed order for both directions.
 */
#include "runtime/model/ZqNetworkUsage.h"

#include "runtime/stream/ZqStream.h"

void registerNetworkUsageTypes() {
    ContextFactory::add_default_allocator(ZQ_TYPE_NETWORK_USAGE,
                                          []() -> Context * { return new ZqNetworkUsage; });
    register_type_name(ZQ_TYPE_NETWORK_USAGE, "ZqNetworkUsage");
}

string ZqNetworkUsage::to_string() const {
    return string::format("name=%s network_id=%llu key=%d instances=%d adapter_kind=%d flag=%d",
                          name.c_str(), static_cast<unsigned long long>(networkId), key,
                          instances, adapterKind, flag);
}

int ZqNetworkUsage::routeFastPath(ZqStream &s) {
    // Routed as a signed value of the same width and cast back afterwards, so ids above the signed
    // range survive.
    int64_t id = static_cast<int64_t>(networkId);
    if (!s.route(name) || !s.route(id) || !s.route(key) || !s.route(instances) ||
        !s.route(adapterKind) || !s.route(flag) || !s.route(furtherValue))
        return 0;
    networkId = static_cast<uint64_t>(id);
    // The statement's instance count is 16 bits wide.
    if (s.decoding() && (instances < 0 || instances > 0xffff)) return 0;
    return 1;
}
