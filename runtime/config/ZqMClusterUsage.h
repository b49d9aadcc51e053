// ZqMClusterUsage: how this cluster reaches another cluster of its
// multicluster: the other cluster's job-queue daemons that accept this
// cluster's jobs (inbound) and this cluster's daemons that send them
// (outbound). A cluster is usable when both lists are non-empty.
#pragma once

#include <vector>

#include "runtime/config/ConfigTypes.h"
#include "runtime/model/Context.h"

class ZqMClusterUsage : public Context {
public:
    ZqMClusterUsage() = default;
    ZqMClusterUsage(std::vector<string> inbound, std::vector<string> outbound)
        : inbound_(std::move(inbound)), outbound_(std::move(outbound)) {}

    int sub_type() const override { return ConfigType::MCLUSTER_USAGE; }
    const char *type_name() const override { return "ZqMClusterUsage"; }

    const std::vector<string> &inboundHosts() const { return inbound_; }
    const std::vector<string> &outboundHosts() const { return outbound_; }
    bool usable() const { return !inbound_.empty() && !outbound_.empty(); }

    int encode(ZqStream &s) override;
    Element *fetch(ZQ_Specification spec) override;
    int insert(ZQ_Specification spec, Element *v) override;

private:
    std::vector<string> inbound_;
    std::vector<string> outbound_;
};
