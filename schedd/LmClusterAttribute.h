// LmClusterAttribute: what a scale-across step keeps for one of its
// clusters: the machines the cluster gives the step (each with a Status),
// the cluster's state, the dispatch time its central manager sent, and the
// job-map and credential-map buffers the central manager supplies, which
// this daemon carries without reading.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/model/ClusterAttribute.h"

inline constexpr ZQ_Specification ZQ_ClusterAttributeState = ZQ_Specification(41501);
inline constexpr ZQ_Specification ZQ_ClusterAttributeMachines = ZQ_Specification(41502);
inline constexpr ZQ_Specification ZQ_ClusterAttributeJobMap = ZQ_Specification(41503);
inline constexpr ZQ_Specification ZQ_ClusterAttributeCredMap = ZQ_Specification(41504);
inline constexpr ZQ_Specification ZQ_ClusterAttributeDispatchTime = ZQ_Specification(41505);

class LmClusterAttribute : public ZqClusterAttribute {
  public:
    using Buffer = std::vector<char>;

    // The context factory's allocator of type 76 in this daemon.
    static LmClusterAttribute *createNew();

    LmClusterAttribute();
    ~LmClusterAttribute() override;

    int state = 0;
    int64_t dispatchTime = 0;
    // Null when the central manager sent none.
    std::unique_ptr<Buffer> jobMap;
    std::unique_ptr<Buffer> credMap;

    int machineCount() const { return machines.associations.count(); }

    // True when machine is (now) the first of the machine set.
    bool moveMachineToFront(ZqMachine *machine);

    int encode(ZqStream &s) override;
    int decode(ZQ_Specification spec, ZqStream &s) override;
    using Context::fetch;
    Element *fetch(ZQ_Specification spec) override;
    int insert(ZQ_Specification spec, Element *v) override;

  private:
    static int encodeBuffer(ZqStream &s, ZQ_Specification tag, Buffer &buffer);
    static int decodeBuffer(ZqStream &s, std::unique_ptr<Buffer> &buffer);
};
