/*
 * Ties the numeric codes of the configuration objects to names for the logs and to functions that
 * create the objects. It runs as one block under a once flag: type names first, then allocators,
 * then names for the specification codes, the last of these taken partly from a local table and
 * partly from the keyword table. The type names, the allocators and the first specification names
 * are separate lists, so a new type or field has to be entered in each list that concerns it.
 */
#include "runtime/config/ConfigTypes.h"

#include <mutex>

#include "runtime/config/Keyword.h"
#include "runtime/config/ZqAdapter.h"
#include "runtime/config/ZqClass.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqGroup.h"
#include "runtime/config/ZqLimit.h"
#include "runtime/config/ZqMCluster.h"
#include "runtime/config/ZqMClusterUsage.h"
#include "runtime/config/ZqMachineGroup.h"
#include "runtime/config/ZqMachineStanza.h"
#include "runtime/config/ZqRegion.h"
#include "runtime/config/ZqUser.h"

void registerConfigTypes() {
    // Threads that call this together wait here until the first has finished, so none returns with
    // the tables half filled. Should the block throw, the flag stays unset and the next call runs
    // it again.
    static std::once_flag once;
    std::call_once(once, [] {
        const struct {
            int type;
            const char *name;
        } types[] = {
            {ConfigType::CLASS, "ZqClass"},
            {ConfigType::CLUSTER, "ZqCluster"},
            {ConfigType::GROUP, "ZqGroup"},
            {ConfigType::USER, "ZqUser"},
            {ConfigType::ADAPTER, "ZqAdapter"},
            {ConfigType::SWITCH_ADAPTER, "ZqSwitchAdapter"},
            {ConfigType::SWITCH_INTERFACE_ADAPTER, "ZqSwitchInterfaceAdapter"},
            {ConfigType::AGGREGATE_ADAPTER, "ZQ_AggregateAdapterType"},
            {ConfigType::MCLUSTER, "ZQ_MClusterType"},
            {ConfigType::IB_SWITCH_ADAPTER, "ZqIbSwitchAdapter"},
            {ConfigType::IB_HCA_ADAPTER, "ZqIbHcaAdapter"},
            {ConfigType::REGION, "ZqRegion"},
            {ConfigType::LIMIT, "ZqLimit"},
            {ConfigType::MACHINE_STANZA, "ZqMachineStanza"},
            {ConfigType::MCLUSTER_USAGE, "ZqMClusterUsage"},
            {ConfigType::MACHINE_GROUP, "ZqMachineGroup"},
        };
        for (const auto &t : types) register_type_name(t.type, t.name);

        // Each allocator makes a new object with plain new on every call and keeps no pointer to
        // it. A type listed above but left out here would have a name and no allocator.
        ContextFactory::add_context_allocator(ConfigType::CLASS, [] { return new ZqClass; });
        ContextFactory::add_context_allocator(ConfigType::CLUSTER, [] { return new ZqCluster; });
        ContextFactory::add_context_allocator(ConfigType::GROUP, [] { return new ZqGroup; });
        ContextFactory::add_context_allocator(ConfigType::USER, [] { return new ZqUser; });
        // Six adapter kinds share one class and differ by the code passed to its constructor. The
        // lambda captures kind by value because it is called after the loop variable is gone; a
        // reference would dangle.
        for (int kind : {ConfigType::ADAPTER, ConfigType::SWITCH_ADAPTER,
                         ConfigType::SWITCH_INTERFACE_ADAPTER, ConfigType::AGGREGATE_ADAPTER,
                         ConfigType::IB_SWITCH_ADAPTER, ConfigType::IB_HCA_ADAPTER})
            ContextFactory::add_context_allocator(kind, [kind] { return new ZqAdapter(kind); });
        ContextFactory::add_context_allocator(ConfigType::MCLUSTER, [] { return new ZqMCluster; });
        ContextFactory::add_context_allocator(ConfigType::REGION, [] { return new ZqRegion; });
        ContextFactory::add_context_allocator(ConfigType::LIMIT, [] { return new ZqLimit; });
        ContextFactory::add_context_allocator(ConfigType::MACHINE_STANZA,
                                              [] { return new ZqMachineStanza; });
        ContextFactory::add_context_allocator(ConfigType::MCLUSTER_USAGE,
                                              [] { return new ZqMClusterUsage; });
        ContextFactory::add_context_allocator(ConfigType::MACHINE_GROUP,
                                              [] { return new ZqMachineGroup; });

        // These are fields that have no row in the keyword table, so their names have to be listed
        // by hand.
        const struct {
            int spec;
            const char *name;
        } specs[] = {
            {ConfigSpec::STANZA_NAME, "stanza_name"},
            {ConfigSpec::CLUSTER_REGIONS, "cluster_regions"},
            {ConfigSpec::MACHINE_GROUP_MACHINES, "machine_group_machines"},
            {ConfigSpec::MACHINE_ADAPTERS, "machine_adapters"},
            {ConfigSpec::REGION_ACTIVE_MANAGER, "region_active_manager"},
            {ConfigSpec::LIMIT_HARD, "limit_hard"},
            {ConfigSpec::LIMIT_SOFT, "limit_soft"},
            {ConfigSpec::LIMIT_RESOURCE, "limit_resource"},
            {ConfigSpec::USAGE_INBOUND, "usage_inbound"},
            {ConfigSpec::USAGE_OUTBOUND, "usage_outbound"},
            {ConfigSpec::MCLUSTER_FLAGS, "mcluster_flags"},
        };
        for (const auto &s : specs) register_specification_name(s.spec, s.name);
        // Keywords bring their own code and name, so adding one to the keyword table needs no
        // change here.
        for (int i = 0; i < Keywords::count; ++i)
            register_specification_name(Keywords::at(i).spec, Keywords::at(i).name);
    });
}
