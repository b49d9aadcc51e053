// ZqMCluster: one cluster of a multicluster, made from its cluster stanza
// and the multicluster stanza. The entry of this cluster (the one whose
// stanza says local = true) also lists the other clusters with how they are
// reached (ZqMClusterUsage).
#pragma once

#include <utility>
#include <vector>

#include "runtime/config/ConfigContext.h"
#include "runtime/config/ConfigTypes.h"
#include "runtime/config/ZqMClusterUsage.h"
#include "runtime/model/BitVector.h"

class ZqMCluster : public ConfigContext {
public:
    // The flag word.
    enum Flag : int {
        MAIN_SCALE_ACROSS = 0x1,  // this is the main scale-across cluster
        RUNS_OTHER_MAIN = 0x2,    // this runs scale-across jobs of another main cluster
        UP = 0x4,                 // the cluster is up
    };
    static constexpr int kFirstChangedField = 76001;
    static constexpr int kChangedFieldCount = 32;

    explicit ZqMCluster(const string &name = string()) : ConfigContext(name) {}
    ~ZqMCluster() override;

    int sub_type() const override { return ConfigType::MCLUSTER; }
    const char *type_name() const override { return "ZqMCluster"; }
    unsigned keywordScopes() const override { return Scope::CL | Scope::MC; }

    bool isLocal() const { return boolValue(Kw::LOCAL); }
    const std::vector<string> &inboundScheddHosts() const {
        return listValue(Kw::INBOUND_SCHEDD_HOSTS);
    }
    const std::vector<string> &outboundScheddHosts() const {
        return listValue(Kw::OUTBOUND_SCHEDD_HOSTS);
    }
    bool usesSsl() const { return stringValue(Kw::MULTICLUSTER_SECURITY) == "SSL"; }
    int sslPort() const { return static_cast<int>(intValue(Kw::SSL_PORT)); }

    // The flag word, read and changed under "cluster_cm_lock".
    int flags();
    bool flagIsSet(int flag);
    void setFlags(int flags);
    // Sets or clears UP and marks field 76010 changed (also when the flag
    // already had that value); answers whether the cluster was up before.
    int set_cluster_up(bool up);
    BitVector &changedFields() { return changedFields_; }

    // The other clusters (on the local entry), in the order of their
    // stanzas, each with how it is reached.
    struct Remote {
        ZqMCluster *cluster;
        ZqMClusterUsage *usage;
    };
    const std::vector<Remote> &remoteClusters() const { return remotes_; }
    // Takes references on both.
    void addRemote(ZqMCluster *cluster, ZqMClusterUsage *usage);
    // The remote cluster of that name with a reference for the caller, or
    // null.
    ZqMCluster *getRemoteCluster(const string &name) const;

    // The multicluster entry of the configuration in force that a string
    // key names, with a reference for the caller; null otherwise.
    static ZqMCluster *locate(Element &key);
    // List membership: the key is a string element of the name.
    Element *key() const { return Element::allocate_string(name()); }
    int matches(Element *key) const { return isStringElement(key, name()); }
    // A list of these finds a received key by its name (see ContextList).
    static constexpr bool kMatchesByName = true;
    int enableRoute() const { return 1; }

    Element *fetch(ZQ_Specification spec) override;

protected:
    int insertValue(ZQ_Specification spec, Element *v) override;
    int encodeParts(ZqStream &s) override;

private:
    Semaphore clusterLock_{1, 0};  // "cluster_cm_lock"
    int flags_ = 0;
    BitVector changedFields_{kFirstChangedField, kChangedFieldCount};
    std::vector<Remote> remotes_;
};
