/*
 * Carries one cluster's share of a step through streams and through access by specification.
 * encode writes a choice of fields that depends on the stream's route context, while decode reads
 * one field per call, named by the specification it is given. fetch and insert do the same for
 * single values in memory. The two buffers pass as plain bytes, and the machine set is decoded and
 * handed out in place, so a holder of it shares it with the attribute.
 */
#include "schedd/LmClusterAttribute.h"

#include "runtime/base/Log.h"
#include "runtime/model/Step.h"
#include "schedd/RouteWords.h"

namespace {
// The initializer runs for its side effect and the bool is not read: once the names are
// registered, specification_name can print them in the log lines of fetch.
[[maybe_unused]] const bool registered = [] {
    register_specification_name(ZQ_ClusterAttributeState, "ZQ_ClusterAttributeState");
    register_specification_name(ZQ_ClusterAttributeMachines, "ZQ_ClusterAttributeMachines");
    register_specification_name(ZQ_ClusterAttributeJobMap, "ZQ_ClusterAttributeJobMap");
    register_specification_name(ZQ_ClusterAttributeCredMap, "ZQ_ClusterAttributeCredMap");
    register_specification_name(ZQ_ClusterAttributeDispatchTime, "ZQ_ClusterAttributeDispatchTime");
    return true;
}();

const char *const kSetLabel = "LmClusterAttribute machine set";
const char *const kEncodeName = "virtual int LmClusterAttribute::encode(ZqStream&)";
const char *const kFetchName = "virtual Element* LmClusterAttribute::fetch(ZQ_Specification)";
const char *const kMoveName = "bool LmClusterAttribute::moveMachineToFront(ZqMachine*)";
}  // namespace

LmClusterAttribute *LmClusterAttribute::createNew() {
    return new LmClusterAttribute;
}

LmClusterAttribute::LmClusterAttribute() {
    // fetch answers the machine set itself, and its callers deallocate
    // what fetch answers: the attribute's own reference keeps the set from
    // being deleted under it.
    machines.get_ref(kSetLabel);
}

LmClusterAttribute::~LmClusterAttribute() {
    // The body only traces; the unique_ptr members free the buffers after it.
    if (jobMap) dprintfx(D::MULTICLUSTER, "SA: Freeing job map buffer.\n");
    if (credMap) dprintfx(D::MULTICLUSTER, "SA: Freeing cred map buffer.\n");
}

// Takes the machine's association out and puts a new one with the same status first: of A, B, C
// with C asked for comes C, A, B. A machine that is not in the set gives false and changes
// nothing.
bool LmClusterAttribute::moveMachineToFront(ZqMachine *machine) {
    using Association = AttributedSet<ZqMachine, Status>::AttributedAssociation;
    UiLink<Association> *first = machines.associations.firstLink();
    if (first && first->elem && first->elem->object == machine) return true;
    AttributedSet<ZqMachine, Status>::cursor_t cursor = nullptr;
    if (!machine || !machines.find(machine, cursor)) return false;
    // Both are held across the move, so that neither goes with the old
    // association.
    Status *status = cursor->elem->attribute;
    if (status) status->get_ref(kMoveName);
    machine->get_ref(kMoveName);
    UiList<Association>::cursor_t at = nullptr;
    // This frees the association cursor leads to, so the status had to be read from it before, and
    // cursor must not be used after.
    delete machines.associations.delete_elem(cursor->elem, at);
    AttributedSet<ZqMachine, Status>::cursor_t again = nullptr;
    if (!machines.find(machine, again))
        machines.associations.insert_first(new Association(machine, status));
    machine->rel_ref(kMoveName);
    if (status) status->rel_ref(kMoveName);
    return true;
}

// The tag goes first, so that the reader knows which buffer follows. decodeBuffer reads the bytes
// alone, because decode gets the tag as its spec.
int LmClusterAttribute::encodeBuffer(ZqStream &s, ZQ_Specification tag, Buffer &buffer) {
    int code = tag;
    return s.route(code) && s.routeBytes(buffer);
}

int LmClusterAttribute::decodeBuffer(ZqStream &s, std::unique_ptr<Buffer> &buffer) {
    if (!buffer) buffer = std::make_unique<Buffer>();
    return s.routeBytes(*buffer);
}

// A job queue record gets the state, the machines, the dispatch time and the buffers there are; a
// query answer gets the machines alone. In another context nothing is written and the answer is
// still 1, so callers cannot take 1 as proof of output.
int LmClusterAttribute::encode(ZqStream &s) {
    if (s.routeContext == ScheddRoute::JOB_QUEUE) {
        int ok = route_variable(s, ZQ_ClusterAttributeState, kEncodeName) &&
                 route_variable(s, ZQ_ClusterAttributeMachines, kEncodeName) &&
                 route_variable(s, ZQ_ClusterAttributeDispatchTime, kEncodeName);
        // A null buffer leaves no tag in the stream. Once a field fails, ok is 0 and nothing more
        // is written.
        if (ok && jobMap) ok = encodeBuffer(s, ZQ_ClusterAttributeJobMap, *jobMap);
        if (ok && credMap) ok = encodeBuffer(s, ZQ_ClusterAttributeCredMap, *credMap);
        return ok;
    }
    if (s.routeContext == ScheddRoute::QUERY_ANSWER)
        return route_variable(s, ZQ_ClusterAttributeMachines, kEncodeName);
    return 1;
}

int LmClusterAttribute::decode(ZQ_Specification spec, ZqStream &s) {
    switch (static_cast<int>(spec)) {
        case ZQ_ClusterAttributeJobMap:
            return decodeBuffer(s, jobMap);
        case ZQ_ClusterAttributeCredMap:
            return decodeBuffer(s, credMap);
        case ZQ_ClusterAttributeMachines:
            return machines.route(s);
        case ZQ_ClusterAttributeState: {
            Element *value = nullptr;
            if (!Element::route_decode(s, value)) return 0;
            ElementHolder holder(value);
            return value->to_int(state);
        }
        default:
            // The dispatch time that encode writes comes this way: the base class decodes whatever
            // has no case above.
            return ZqClusterAttribute::decode(spec, s);
    }
}

// The state and the dispatch time come back as elements made from their present values, the set as
// the member itself, so that a change through the answer changes the attribute. An unknown
// specification is logged and gives null.
Element *LmClusterAttribute::fetch(ZQ_Specification spec) {
    switch (static_cast<int>(spec)) {
        case ZQ_ClusterAttributeMachines:
            return &machines;
        case ZQ_ClusterAttributeState:
            return Element::allocate_int(state);
        case ZQ_ClusterAttributeDispatchTime:
            return Element::allocate_int(static_cast<int>(dispatchTime));
        default:
            break;
    }
    dprintfx(0x20082, 31, 3, "%1$s: %2$s does not recognize specification %3$s(%4$ld)\n",
             programName(), kFetchName, specification_name(spec), static_cast<long>(spec));
    dprintfx(0x20082, 31, 4,
             "%1$s: 7628-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n",
             programName(), kFetchName, specification_name(spec), static_cast<long>(spec));
    return nullptr;
}

// Answers 1 whatever happens: a null element, an unknown specification and a failed conversion are
// passed over without an error.
int LmClusterAttribute::insert(ZQ_Specification spec, Element *v) {
    ElementHolder value(v);
    if (!v) return 1;
    if (spec == ZQ_StepState) {
        v->to_int(state);
    } else if (spec == ZQ_ClusterAttributeDispatchTime) {
        // Converted through a local, so that a failed conversion leaves the old dispatch time in
        // place.
        int t = 0;
        if (v->to_int(t)) dispatchTime = t;
    }
    return 1;
}
