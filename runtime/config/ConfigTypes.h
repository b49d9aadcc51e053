// Type codes and specification codes of the configuration objects: the
// administration stanzas and the pieces they are made of. The stanza type
// codes are the ones the shared-memory image and the raw buffers carry.
#pragma once

#include <cstdint>

#include "runtime/model/Types.h"

namespace ConfigType {
constexpr int CLASS = 2;
constexpr int CLUSTER = 3;
constexpr int GROUP = 5;
constexpr int USER = 9;
constexpr int ADAPTER = 66;
constexpr int SWITCH_ADAPTER = 67;
constexpr int SWITCH_INTERFACE_ADAPTER = 94;
constexpr int AGGREGATE_ADAPTER = 95;
constexpr int MCLUSTER = 117;
constexpr int IB_SWITCH_ADAPTER = 144;
constexpr int IB_HCA_ADAPTER = 145;
constexpr int REGION = 170;
constexpr int LIMIT = 171;
constexpr int MACHINE_STANZA = 172;
constexpr int MCLUSTER_USAGE = 173;
constexpr int MACHINE_GROUP = 176;
}  // namespace ConfigType

// The names callers use for two of the adapter and cluster kinds.
constexpr int ZQ_AggregateAdapterType = ConfigType::AGGREGATE_ADAPTER;
constexpr int ZQ_MClusterType = ConfigType::MCLUSTER;

// Fields of the configuration objects that are not keyword values (each
// keyword value travels under its own code, see KeywordList.h).
namespace ConfigSpec {
constexpr int STANZA_NAME = 119001;
constexpr int CLUSTER_REGIONS = 119010;
constexpr int MACHINE_GROUP_MACHINES = 119020;
constexpr int MACHINE_ADAPTERS = 119030;
constexpr int REGION_ACTIVE_MANAGER = 119040;
constexpr int LIMIT_HARD = 119050;
constexpr int LIMIT_SOFT = 119051;
constexpr int LIMIT_RESOURCE = 119052;
constexpr int USAGE_INBOUND = 119060;
constexpr int USAGE_OUTBOUND = 119061;
constexpr int MCLUSTER_FLAGS = 76010;
}  // namespace ConfigSpec

// The debug category of the configuration's own traces (D_CONFIG).
constexpr uint64_t kConfigDebugFlag = 0x80000;

// Registers the names of these codes for the logs and the context
// allocators of every configuration class, once per process.
void registerConfigTypes();
