// ZqCluster: the values of a cluster. The configuration's own cluster,
// "zq_cluster" (ZqConfig::this_cluster), holds every keyword of the
// configuration files and the cluster's regions; the cluster stanzas of a
// multicluster are ZqClusters too, with their cluster-stanza values.
#pragma once

#include <vector>

#include "runtime/config/ConfigContext.h"
#include "runtime/config/ConfigTypes.h"
#include "runtime/config/ZqMCluster.h"
#include "runtime/config/ZqRegion.h"

// The services whose ports the configuration gives.
enum class ZqService {
    Master,
    MasterConfig,
    Schedd,
    ScheddStatus,
    Startd,
    ResourceManager,
    RegionManager,
    Negotiator,
    Collector,
};

class ZqCluster : public ConfigContext {
public:
    static constexpr const char *kThisCluster = "zq_cluster";
    // Socket types of getServicePort.
    static constexpr int kStream = 1;
    static constexpr int kDatagram = 2;

    explicit ZqCluster(const string &name = string()) : ConfigContext(name) {}
    ~ZqCluster() override;

    int sub_type() const override { return ConfigType::CLUSTER; }
    const char *type_name() const override { return "ZqCluster"; }
    unsigned keywordScopes() const override { return Scope::F | Scope::CL; }

    // The configured port of a service for a socket type; -1 when the
    // service has no port of that type.
    int getServicePort(ZqService service, int socketType) const;

    const std::vector<string> &administrators() const { return listValue(Kw::TARV_ADMIN); }
    const std::vector<string> &centralManagers() const {
        return listValue(Kw::CENTRAL_MANAGER_LIST);
    }
    const std::vector<string> &resourceManagers() const { return listValue(Kw::RESOURCE_MGR_LIST); }
    uint64_t debugFlags(Kw keyword) const { return static_cast<uint64_t>(intValue(keyword)); }

    // EVENT_REPORT: the execution daemon forces no machine report when
    // something happens (keyboard events, a changed START value, a step
    // started or ended); the machine is reported at its regular polls.
    bool eventReport() const { return boolValue(Kw::EVENT_REPORT); }
    // CPU_AFFINITY: how the execution daemon pins each step's starter, to
    // one logical CPU (LOGICAL) or to every CPU of one processor package
    // (PHYSICAL); NONE pins nothing.
    enum class CpuAffinity { None, Physical, Logical };
    CpuAffinity cpuAffinity() const;
    // PHYSICAL or LOGICAL: the steps' starters are pinned.
    bool cpuAffinityOn() const { return cpuAffinity() != CpuAffinity::None; }

    // Regions (references taken on adding).
    const std::vector<ZqRegion *> &regions() const { return regions_; }
    void addRegion(ZqRegion *region);
    // The region of that name with a reference for the caller, or null.
    ZqRegion *getRegion(const string &name) const;
    // Whether host may run the region manager of the region.
    bool checkRegionManager(const string &region, const string &host) const;

    // This cluster's multicluster entry with a reference for the caller,
    // null when the cluster is not part of a multicluster.
    ZqMCluster *getMCluster() const;
    void setMCluster(ZqMCluster *entry);
    // A cluster of the multicluster with a reference, or null.
    ZqMCluster *getRemoteCluster(const string &name) const;
    bool isThisMyLocalCluster(const string &name) const;
    // SCALE_ACROSS is on and this cluster is the main scale-across cluster.
    bool isScaleAcrossMain() const;
    // The daemons of cluster that accept this cluster's jobs; 0 with the
    // list, 1 with error set when there are none.
    int getRemoteInboundScheddList(const string &cluster, std::vector<string> &out,
                                   string &error) const;
    // The other cluster of the multicluster that names host among its
    // job-queue daemons (its inbound ones, the only ones of it this
    // configuration knows); empty when none does.
    string remoteClusterOfSchedd(const string &host) const;
    // This cluster's daemons that send jobs to cluster; 0 with the list, 1
    // when there are none.
    int getLocalOutboundScheddList(const string &cluster, std::vector<string> &out) const;

    Element *fetch(ZQ_Specification spec) override;

protected:
    int insertValue(ZQ_Specification spec, Element *v) override;
    int encodeParts(ZqStream &s) override;

private:
    std::vector<ZqRegion *> regions_;
    ZqMCluster *mcluster_ = nullptr;
};
