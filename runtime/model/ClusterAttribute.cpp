/*
 * Creates cluster attributes for the decoder and releases what they hold on machines and statuses
 * when they go. Reference counting is left to Context; the overrides add a trace line with the
 * resulting count.
 */
#include "runtime/model/ClusterAttribute.h"

#include "runtime/model/ModelTypes.h"
#include "runtime/model/RefTrace.h"

void registerClusterAttributeTypes() {
    // Fills the place only if the type has no allocator yet; one set earlier stays in force.
    ContextFactory::add_default_allocator(ZQ_TYPE_CLUSTER_ATTRIBUTE,
                                          []() -> Context * { return new ZqClusterAttribute; });
    register_type_name(ZQ_TYPE_CLUSTER_ATTRIBUTE, "ZqClusterAttribute");
}

ZqClusterAttribute::~ZqClusterAttribute() {
    static const char *const label =
        "AttributedList<Object, Attribute>::AttributedAssociation::~AttributedAssociation() "
        "[with Object = ZqMachine, Attribute = Status]";
    // Each association is unlinked before its two references are released, so the list never leads
    // to one that is being taken apart.
    while (machines.associations.firstLink()) {
        auto *association = machines.associations.delete_first();
        if (!association) continue;
        // Released here, attribute first, so that the association frees
        // nothing twice.
        if (association->attribute) association->attribute->rel_ref(label);
        if (association->object) association->object->rel_ref(label);
        association->attribute = nullptr;
        association->object = nullptr;
        delete association;
    }
}

int ZqClusterAttribute::get_ref(const char *label) {
    int count = Context::get_ref(label);
    if (debugFlagsSet(D::MULTICLUSTER))
        dprintfx(D::REFCOUNT, "+REF(ZQCLUSTERATTRIBUTE): count incremented to %d, label %s.\n",
                 count, refLabel(label));
    return count;
}

int ZqClusterAttribute::rel_ref(const char *label) {
    // The object may be deleted by this call, so what follows uses only the local count and the
    // label, no member.
    int count = Context::rel_ref(label);
    if (debugFlagsSet(D::MULTICLUSTER))
        dprintfx(D::REFCOUNT, "-REF(ZQCLUSTERATTRIBUTE): count decremented to %d, label %s.\n",
                 count, refLabel(label));
    return count;
}
