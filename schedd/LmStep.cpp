/*
 * Extends the runtime's step with control marks and with a list of clusters, where a cluster can
 * carry an attribute holding its machines, state and dispatch time. What encode writes after the
 * base step's data depends on the stream's route context; decode and insert take such data back
 * in. The machine methods work on two structures that have to agree: the step's own machine list
 * and the machine lists of the clusters. For a scale-across step the first is filled from the
 * second, and the master machine is brought to the front of both.
 */
#include "schedd/LmStep.h"

#include <utility>

#include "lib/ContextList.h"
#include "runtime/base/Log.h"
#include "runtime/process/Timer.h"
#include "runtime/sync/Semaphore.h"
#include "schedd/RouteWords.h"
#include "schedd/TimeText.h"

namespace {
[[maybe_unused]] const bool registered = [] {
    register_specification_name(ZQ_StepClusterList, "ZQ_StepClusterList");
    register_specification_name(ZQ_StepClusters, "ZQ_StepClusters");
    register_specification_name(ZQ_StepMachineAssignmentCount, "ZQ_StepMachineAssignmentCount");
    register_specification_name(ZQ_StepTaskSlotSum, "ZQ_StepTaskSlotSum");
    register_specification_name(ZQ_StepClusterAttributeList, "ZQ_StepClusterAttributeList");
    register_specification_name(ZQ_StepPriority, "ZQ_StepPriority");
    register_specification_name(ZQ_StepPreemptingStep, "ZQ_StepPreemptingStep");
    register_specification_name(ZQ_StepAdapterPreemptable, "ZQ_StepAdapterPreemptable");
    register_specification_name(ZQ_StepPreemptable, "ZQ_StepPreemptable");
    return true;
}();

const char *const kMoveName = "void LmStep::moveMasterMachineToFront()";

// A tag followed by an integer element.
int writeCount(ZqStream &s, ZQ_Specification tag, int value) {
    int code = tag;
    IntElement element(value);
    // The value is written only after its tag went out, so a failure never leaves a value without
    // a tag.
    return s.route(code) && element.route(s);
}

int writeList(ZqStream &s, ZQ_Specification tag, Context &list) {
    int code = tag;
    return s.route(code) && list.route(s);
}

// The step's association of machine, or null.
Step::MachineStatusList::AttributedAssociation *associationOf(Step::MachineStatusList &list,
                                                              ZqMachine *machine) {
    Step::MachineStatusList::cursor_t cursor = nullptr;
    // A successful find leaves the cursor on the matching link, whose element is the association
    // itself.
    if (!list.find(machine, cursor)) return nullptr;
    return cursor->elem;
}
}  // namespace

Step *LmStep::createLmStep() {
    return new LmStep;
}

LmStep::LmStep() = default;

LmStep::~LmStep() {
    delete stepClusters_;
    // The timer is cancelled before it is deleted, and the event is deleted after the timer. Both
    // pointers may be null.
    if (scaleAcrossTimer_) scaleAcrossTimer_->cancel();
    delete scaleAcrossTimer_;
    delete scaleAcrossEvent_;
}

void LmStep::cancelSATimer() {
    // Cancelling keeps the timer object; the destructor still deletes it.
    if (scaleAcrossTimer_) scaleAcrossTimer_->cancel();
}

// --- Routing ---

int LmStep::encode(ZqStream &s) {
    if (!Step::encode(s)) return 0;
    switch (s.routeContext) {
        case ScheddRoute::JOB_QUEUE:
            if (!encodeControlMarks(s)) return 0;
            // A step that is not scale-across, or has no cluster list, ends its record after the
            // control marks, and that counts as success.
            if (!isScaleAcross() || !stepClusters_) return 1;
            return writeList(s, ZQ_StepClusters, *stepClusters_);
        case ScheddRoute::ALL_JOBS_TO_CM:
            // The flag chooses what follows the cluster list: false sends the machine assignment
            // counts, true the cluster attributes.
            return encodeClusterLists(s, false);
        case ScheddRoute::QUERY_ANSWER:
            return encodeClusterLists(s, true);
        default:
            return 1;
    }
}

// Only the marks that differ from a new step's, so that the record of a
// step nobody acted on stays as it was.
int LmStep::encodeControlMarks(ZqStream &s) {
    static const char *const where = "int LmStep::encodeControlMarks(ZqStream&)";
    // A mark at its default counts as written and the chain goes on; a failed route ends it with
    // 0. With priority 5 and the other marks untouched, only ZQ_StepPriority goes out. The
    // defaults tested here must match those of a new step, since a mark left out of the record can
    // only be read back as that default.
    return (priority == 0 || route_variable(s, ZQ_StepPriority, where)) &&
           (preemptingStepId.empty() || route_variable(s, ZQ_StepPreemptingStep, where)) &&
           (adapterPreemptable == 0 || route_variable(s, ZQ_StepAdapterPreemptable, where)) &&
           (preemptable == 1 || route_variable(s, ZQ_StepPreemptable, where));
}

Element *LmStep::fetch(ZQ_Specification spec) {
    switch (static_cast<int>(spec)) {
        case ZQ_StepPriority: return Element::allocate_int(priority);
        case ZQ_StepPreemptingStep: return Element::allocate_string(preemptingStepId);
        case ZQ_StepAdapterPreemptable: return Element::allocate_int(adapterPreemptable);
        case ZQ_StepPreemptable: return Element::allocate_int(preemptable);
        default: return Step::fetch(spec);
    }
}

int LmStep::insert(ZQ_Specification spec, Element *v) {
    // Stays null for the preempting step's id, the one mark kept as text; the integer marks share
    // the conversion below through this pointer.
    int *number = nullptr;
    switch (static_cast<int>(spec)) {
        case ZQ_StepPriority: number = &priority; break;
        case ZQ_StepAdapterPreemptable: number = &adapterPreemptable; break;
        case ZQ_StepPreemptable: number = &preemptable; break;
        case ZQ_StepPreemptingStep: break;
        default: return Step::insert(spec, v);
    }
    ElementHolder value(v);
    if (!v) return 0;
    // An integer mark answers with the result of its conversion, whereas the text mark below
    // answers 1 regardless.
    if (number) return v->to_int(*number);
    v->to_string(preemptingStepId);
    return 1;
}

// The step clusters whose attribute holds a job map, and with attributes
// their attributes in the same order; the central manager hears of the
// machine assignments too.
int LmStep::encodeClusterLists(ZqStream &s, bool withAttributes) {
    ContextList<ZqMCluster> clusters;
    ContextList<LmClusterAttribute> attributes;
    // Both lists are local and only borrow the step's clusters and attributes, which must outlive
    // them; hence ownership is switched off before anything is inserted.
    clusters.ownsElements = 0;
    attributes.ownsElements = 0;
    ClusterCursor cursor = nullptr;
    for (ZqMCluster *cluster = firstStepCluster(cursor); cluster;
         cluster = nextStepCluster(cursor)) {
        LmClusterAttribute *attribute = clusterAttribute(cursor);
        // Cluster and attribute are added together or not at all, so that position n in one list
        // belongs to position n in the other.
        if (!attribute || !attribute->jobMap) continue;
        ContextList<ZqMCluster>::cursor_t c1 = nullptr;
        clusters.insert_last(cluster, c1);
        ContextList<LmClusterAttribute>::cursor_t c2 = nullptr;
        attributes.insert_last(attribute, c2);
    }
    // Without a cluster that has a job map nothing is written, not even the assignment counts.
    if (clusters.elements.count() == 0) return 1;
    if (!writeList(s, ZQ_StepClusterList, clusters)) return 0;
    if (withAttributes) return writeList(s, ZQ_StepClusterAttributeList, attributes);
    return encodeAssignmentCounts(s);
}

int LmStep::encodeAssignmentCounts(ZqStream &s) {
    int assignments = 0;
    int slots = 0;
    UiList<Node>::cursor_t nodeCursor = nullptr;
    while (Node *node = nodes().next(nodeCursor)) {
        const Node::MachineUsages &usages = std::as_const(*node).machineUsages();
        for (auto *link = usages.associations.firstLink(); link; link = link->next) {
            if (!link->elem) continue;
            ++assignments;
            // An association without an attribute still counts as an assignment but adds no slots.
            // For a node whose initiatorCount(0) is 4 and whose two usages have counts 1 and 2,
            // assignments grows by 2 and slots by 4 + 8 = 12.
            int count = link->elem->attribute ? link->elem->attribute->count : 0;
            slots += count * node->initiatorCount(0);
        }
    }
    // A zero total is left out, tag and all, so a reader has to take a missing tag as zero.
    if (assignments > 0 && !writeCount(s, ZQ_StepMachineAssignmentCount, assignments)) return 0;
    if (slots > 0 && !writeCount(s, ZQ_StepTaskSlotSum, slots)) return 0;
    return 1;
}

int LmStep::decode(ZQ_Specification spec, ZqStream &s) {
    if (spec != ZQ_StepClusters) return Step::decode(spec, s);
    // The list is decoded into the step's own cluster list, not into a new object that would have
    // to be handed over.
    Element *into = &getStepClusters();
    if (!Element::route_decode(s, into)) return 0;
    // Preparation comes after the list has been read in full, and only for a record from the job
    // queue; a failed decode returns before it.
    if (s.routeContext == ScheddRoute::JOB_QUEUE) prepareStepClusters();
    return 1;
}

// --- Machines ---

void LmStep::generateMachineList() {
    if (!isScaleAcross()) {
        Step::generateMachineList();
        return;
    }
    ClusterCursor cursor = nullptr;
    for (ZqMCluster *cluster = firstStepCluster(cursor); cluster;
         cluster = nextStepCluster(cursor)) {
        LmClusterAttribute *attribute = clusterAttribute(cursor);
        if (!attribute) continue;
        for (auto *link = attribute->machines.associations.firstLink(); link; link = link->next) {
            ZqMachine *machine = link->elem ? link->elem->object : nullptr;
            if (!machine) break;
            Status *status = link->elem->attribute;
            // A machine that is already listed keeps its first entry, so one shared by two
            // clusters appears once, with the status from the earlier cluster. As the list is not
            // cleared first, a repeated call adds only what is absent.
            if (!status || associationOf(machineList(), machine)) continue;
            // The new association refers to the same Status object as the cluster's, so the two
            // lists show one status.
            machineList().associations.insert_last(
                new MachineStatusList::AttributedAssociation(machine, status));
        }
    }
}

// Resets the per-cluster dispatch results before the base class drops the step's own. The clusters
// and their attributes stay in the list, emptied and with a dispatch time of 0, ready to be filled
// by another dispatch.
void LmStep::removeDispatchData() {
    ClusterCursor cursor = nullptr;
    for (ZqMCluster *cluster = firstStepCluster(cursor); cluster;
         cluster = nextStepCluster(cursor)) {
        LmClusterAttribute *attribute = clusterAttribute(cursor);
        if (!attribute) continue;
        attribute->machines.clearList();
        attribute->state = 0;
        attribute->dispatchTime = 0;
    }
    Step::removeDispatchData();
}

void LmStep::getStartdNodes(Vector<Vector<string>> &names) {
    if (!isScaleAcross()) {
        // An ordinary step has a single group, so its machines go into vector 0.
        for (auto *link = machineList().associations.firstLink(); link; link = link->next)
            if (link->elem && link->elem->object) names[0].insert(link->elem->object->name());
        return;
    }
    static const char *const fn = "void LmStep::getStartdNodes(Vector<Vector<string> >&)";
    int group = 0;
    ClusterCursor cursor = nullptr;
    for (ZqMCluster *cluster = firstStepCluster(cursor); cluster;
         cluster = nextStepCluster(cursor)) {
        LmClusterAttribute *attribute = clusterAttribute(cursor);
        if (!attribute) continue;
        dprintfx(D::HIERARCHICAL, "%s: Step %s, cluster %s, machine count is %d.\n", fn,
                 id().c_str(), cluster->name().c_str(), attribute->machineCount());
        for (auto *link = attribute->machines.associations.firstLink(); link; link = link->next) {
            ZqMachine *machine = link->elem ? link->elem->object : nullptr;
            if (!machine) continue;
            Vector<string> &vector = names[group];
            int element = vector.insert(machine->name());
            dprintfx(D::HIERARCHICAL,
                     "%s: Step %s, cluster %s, adding machine %s as element %d to vector %d.\n", fn,
                     id().c_str(), cluster->name().c_str(), machine->name().c_str(), element,
                     group);
        }
        // The number advances for a cluster with an attribute even if it has no machines, but not
        // for one without an attribute. With A holding m1 and m2, B without an attribute and C
        // holding m3, vector 0 gets m1 and m2 and vector 1 gets m3.
        ++group;
    }
}

void LmStep::moveMasterMachineToFront() {
    Task *master = masterTask();
    TaskInstance *instance = master ? master->instances.first() : nullptr;
    ZqMachine *machine = instance ? instance->machine() : nullptr;
    // Without a master task, a first instance of it or a machine for that instance, both lists
    // keep their order.
    if (!machine) return;

    using Association = MachineStatusList::AttributedAssociation;
    UiLink<Association> *first = machineList().associations.firstLink();
    Association *current = associationOf(machineList(), machine);
    if (current && !(first && first->elem == current)) {
        Status *status = current->attribute;
        // The old association is deleted before its successor exists. The references taken here
        // keep machine and status alive in between, should the association have held the last
        // ones, and are released only once the new association is in the list.
        if (status) status->get_ref(kMoveName);
        machine->get_ref(kMoveName);
        UiList<Association>::cursor_t at = nullptr;
        delete machineList().associations.delete_elem(current, at);
        machineList().associations.insert_first(new Association(machine, status));
        machine->rel_ref(kMoveName);
        if (status) status->rel_ref(kMoveName);
    }

    if (!stepClusters_) return;
    using ClusterAssociation = StepClusters::AttributedAssociation;
    for (UiLink<ClusterAssociation> *link = stepClusters_->associations.firstLink(); link;
         link = link->next) {
        ClusterAssociation *association = link->elem;
        // The call does work as well as test: it reorders the cluster's own machines, and a
        // nonzero answer picks this cluster as the one to bring forward. The null checks must stay
        // in front of it.
        if (!association || !association->attribute ||
            !association->attribute->moveMachineToFront(machine))
            continue;
        // A cluster already in front needs no relinking. Otherwise it is taken out and put first
        // while the rest keep their order: A, B, C with the machine in C becomes C, A, B.
        if (link != stepClusters_->associations.firstLink()) {
            ZqMCluster *cluster = association->object;
            LmClusterAttribute *attribute = association->attribute;
            if (cluster) cluster->get_ref(kMoveName);
            attribute->get_ref(kMoveName);
            UiList<ClusterAssociation>::cursor_t at = nullptr;
            delete stepClusters_->associations.delete_elem(association, at);
            stepClusters_->associations.insert_first(new ClusterAssociation(cluster, attribute));
            attribute->rel_ref(kMoveName);
            if (cluster) cluster->rel_ref(kMoveName);
        }
        // The search ends at the first cluster that answers. Going on would also be wrong after a
        // move, because the current link has been taken out of the list and its next pointer can
        // no longer be followed.
        return;
    }
}

// Compares the clusters' dispatch times with the step's own and answers 1 when none differs, which
// includes a step without clusters. The loop goes on after a mismatch so that each differing
// cluster is logged: with a step time of 1000 and cluster times 1000, 990 and 980, two messages
// appear and the answer is 0.
int LmStep::matchingDispatchTimes() {
    static const char *const fn = "int LmStep::matchingDispatchTimes()";
    int match = 1;
    ClusterCursor cursor = nullptr;
    for (ZqMCluster *cluster = firstStepCluster(cursor); cluster;
         cluster = nextStepCluster(cursor)) {
        LmClusterAttribute *attribute = clusterAttribute(cursor);
        if (!attribute || attribute->dispatchTime == dispatchTime()) continue;
        dprintfx(D::ALWAYS,
                 "%s: Dispatch time (%s) sent by cluster %s for step %s is inconsistent with the "
                 "step dispatch time (%s).\n",
                 fn, timeText(attribute->dispatchTime).c_str(), cluster->name().c_str(),
                 id().c_str(), timeText(dispatchTime()).c_str());
        match = 0;
    }
    return match;
}
