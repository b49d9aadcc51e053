// ZqNetworkUsage: one network statement of a parallel step: the network
// the step's tasks use (by its network id, 0 for every aggregate adapter
// of the machine), the key of the table built for it, how many instances
// (tables) it asks for, which adapters carry its tables (adapter kind 1
// the "eth" adapters, 2 the "ml" ones, any other value the switch
// adapters of the network), its flag and one further value handed to the
// adapters with each window request.
#pragma once

#include <cstdint>

#include "runtime/model/Context.h"

inline constexpr int ZQ_TYPE_NETWORK_USAGE = 110;

class ZqNetworkUsage : public Context {
  public:
    int sub_type() const override { return ZQ_TYPE_NETWORK_USAGE; }
    const char *type_name() const override { return "ZqNetworkUsage"; }

    string name;
    uint64_t networkId = 0;
    int key = 0;
    int instances = 1;  // 16-bit on the wire of the statement
    int adapterKind = 0;
    int flag = 0;
    int furtherValue = 0;

    string to_string() const;

    // One fixed body in both forms.
    int routeBody(ZqStream &s) override { return routeFastPath(s); }
    int routeFastPath(ZqStream &s) override;
};

void registerNetworkUsageTypes();
