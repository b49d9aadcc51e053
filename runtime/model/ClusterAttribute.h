// ZqClusterAttribute: what a scale-across step keeps for one cluster, with
// the set of (machine, status) associations of its machines there. Every
// received attribute is new: the key is the integer 0 and nothing matches.
#pragma once

#include "lib/AttributedList.h"
#include "runtime/model/Status.h"
#include "runtime/model/ZqMachine.h"

class ZqClusterAttribute : public Context {
  public:
    ZqClusterAttribute() = default;
    ~ZqClusterAttribute() override;

    int sub_type() const override { return ZQ_TYPE_CLUSTER_ATTRIBUTE; }
    const char *type_name() const override { return "ZqClusterAttribute"; }

    Element *key() const { return Element::allocate_int(0); }
    int matches(Element *) const { return 0; }
    int enableRoute() const { return 1; }

    // Traced with "+REF(ZQCLUSTERATTRIBUTE)" and "-REF(ZQCLUSTERATTRIBUTE)"
    // when both the reference-count and the multicluster categories are on.
    int get_ref(const char *label) override;
    int rel_ref(const char *label) override;

    AttributedSet<ZqMachine, Status> machines;
};
