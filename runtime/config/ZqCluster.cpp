/*
 * Answers questions about a cluster from three sources: its keyword values, its list of regions
 * and its multicluster entry. The object keeps a counted reference on its regions and on the entry
 * until they are replaced or the cluster is destroyed. Questions about remote clusters go through
 * the entry and give the not-found answer when there is none. Regions arrive one by one through
 * addRegion or as a whole array through insertValue, the counterpart of fetch.
 */
#include "runtime/config/ZqCluster.h"

#include "runtime/model/Machine.h"

namespace {
// Tags for the references the cluster itself holds; they are released under the tag they were
// taken with.
const char *const kRegionRef = "ZqCluster region list";
const char *const kMClusterRef = "ZqCluster multicluster entry";

bool isRegion(int type) {
    return type == ConfigType::REGION;
}

// A null local, for a cluster outside a multicluster, gives null like an unknown name, so callers
// test one result. It carries no reference.
const ZqMCluster::Remote *findRemote(const ZqMCluster *local, const string &name) {
    if (!local) return nullptr;
    for (const ZqMCluster::Remote &r : local->remoteClusters())
        if (r.cluster->name() == name) return &r;
    return nullptr;
}
}  // namespace

ZqCluster::~ZqCluster() {
    releaseAll(regions_, kRegionRef);
    if (mcluster_) mcluster_->rel_ref(kMClusterRef);
}

int ZqCluster::getServicePort(ZqService service, int socketType) const {
    const bool dgram = socketType == kDatagram;
    Kw port;
    switch (service) {
        case ZqService::Master:
            port = dgram ? Kw::MASTER_DGRAM_PORT : Kw::MASTER_STREAM_PORT;
            break;
        case ZqService::Startd:
            port = dgram ? Kw::STARTD_DGRAM_PORT : Kw::STARTD_STREAM_PORT;
            break;
        case ZqService::Collector:
            // The collector has a datagram port only, so a stream request gets -1.
            if (!dgram) return -1;
            port = Kw::COLLECTOR_DGRAM_PORT;
            break;
        default:
            // The services below have stream ports only. Schedd with kDatagram gives -1, with
            // kStream the value of SCHEDD_STREAM_PORT.
            if (dgram) return -1;
            switch (service) {
                case ZqService::MasterConfig:
                    port = Kw::MASTER_CONFIG_PORT;
                    break;
                case ZqService::Schedd:
                    port = Kw::SCHEDD_STREAM_PORT;
                    break;
                case ZqService::ScheddStatus:
                    port = Kw::SCHEDD_STATUS_PORT;
                    break;
                case ZqService::ResourceManager:
                    port = Kw::RESOURCE_MGR_PORT;
                    break;
                case ZqService::RegionManager:
                    port = Kw::REGION_MGR_PORT;
                    break;
                // Negotiator lands here, as does a value outside the enumeration.
                default:
                    port = Kw::NEGOTIATOR_STREAM_PORT;
                    break;
            }
    }
    return static_cast<int>(intValue(port));
}

void ZqCluster::addRegion(ZqRegion *region) {
    region->get_ref(kRegionRef);
    regions_.push_back(region);
}

ZqRegion *ZqCluster::getRegion(const string &name) const {
    for (ZqRegion *r : regions_) {
        if (r->name() != name) continue;
        r->get_ref("ZqCluster::getRegion");
        return r;
    }
    return nullptr;
}

bool ZqCluster::checkRegionManager(const string &region, const string &host) const {
    for (ZqRegion *r : regions_)
        if (r->name() == region) return r->isRegionManager(host);
    return false;
}

ZqMCluster *ZqCluster::getMCluster() const {
    if (mcluster_) mcluster_->get_ref("ZqCluster::getMCluster");
    return mcluster_;
}

void ZqCluster::setMCluster(ZqMCluster *entry) {
    // The new reference is taken before the old one is dropped: if entry is already the held one
    // and this is its last reference, the reverse order would destroy it.
    if (entry) entry->get_ref(kMClusterRef);
    if (mcluster_) mcluster_->rel_ref(kMClusterRef);
    mcluster_ = entry;
}

ZqMCluster *ZqCluster::getRemoteCluster(const string &name) const {
    return mcluster_ ? mcluster_->getRemoteCluster(name) : nullptr;
}

bool ZqCluster::isThisMyLocalCluster(const string &name) const {
    return mcluster_ && mcluster_->name() == name;
}

ZqCluster::CpuAffinity ZqCluster::cpuAffinity() const {
    // The value is one of the keyword's words, as its table spells them.
    const string &mode = stringValue(Kw::CPU_AFFINITY);
    if (mode == "PHYSICAL") return CpuAffinity::Physical;
    if (mode == "LOGICAL") return CpuAffinity::Logical;
    // An unset value or any other word, NONE included, pins nothing.
    return CpuAffinity::None;
}

bool ZqCluster::isScaleAcrossMain() const {
    return boolValue(Kw::SCALE_ACROSS) && mcluster_ &&
           mcluster_->flagIsSet(ZqMCluster::MAIN_SCALE_ACROSS);
}

int ZqCluster::getRemoteInboundScheddList(const string &cluster, std::vector<string> &out,
                                          string &error) const {
    const ZqMCluster::Remote *r = findRemote(mcluster_, cluster);
    // An unknown cluster and one with an empty inbound list are the same failure; out is then left
    // as it was.
    if (!r || r->usage->inboundHosts().empty()) {
        error =
            string::format("No inbound schedd is configured for cluster \"%s\".", cluster.c_str());
        return 1;
    }
    out = r->usage->inboundHosts();
    return 0;
}

string ZqCluster::remoteClusterOfSchedd(const string &host) const {
    if (!mcluster_ || host.empty()) return string();
    for (const ZqMCluster::Remote &r : mcluster_->remoteClusters())
        for (const string &daemon : r.usage->inboundHosts())
            if (Machine::nameCompare(daemon, host) == 0) return r.cluster->name();
    return string();
}

int ZqCluster::getLocalOutboundScheddList(const string &cluster, std::vector<string> &out) const {
    const ZqMCluster::Remote *r = findRemote(mcluster_, cluster);
    if (!r || r->usage->outboundHosts().empty()) return 1;
    out = r->usage->outboundHosts();
    return 0;
}

Element *ZqCluster::fetch(ZQ_Specification spec) {
    if (spec == ConfigSpec::CLUSTER_REGIONS)
        return contextArray(std::vector<ConfigContext *>(regions_.begin(), regions_.end()));
    return ConfigContext::fetch(spec);
}

int ZqCluster::encodeParts(ZqStream &s) {
    return route_variable(s, static_cast<ZQ_Specification>(ConfigSpec::CLUSTER_REGIONS));
}

int ZqCluster::insertValue(ZQ_Specification spec, Element *v) {
    if (spec != ConfigSpec::CLUSTER_REGIONS) return ConfigContext::insertValue(spec, v);
    std::vector<ConfigContext *> taken;
    if (!takeContexts(v, &isRegion, taken, kRegionRef)) return 0;
    // The old regions go only once takeContexts has accepted v; on a refusal the present list
    // stays. The references in taken pass to regions_, hence the shared tag and no further
    // get_ref. The downcast relies on the isRegion filter.
    releaseAll(regions_, kRegionRef);
    for (ConfigContext *c : taken) regions_.push_back(static_cast<ZqRegion *>(c));
    return 1;
}
