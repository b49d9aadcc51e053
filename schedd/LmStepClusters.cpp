// The step clusters of a scale-across step.
#include "schedd/LmStep.h"

LmStep::StepClusters &LmStep::getStepClusters() {
    if (!stepClusters_) stepClusters_ = new StepClusters;
    return *stepClusters_;
}

ZqMCluster *LmStep::firstStepCluster(ClusterCursor &cursor) {
    // The cursor is set even when there is nothing to return: null without a list, otherwise the
    // first link, whose association may be empty.
    cursor = stepClusters_ ? stepClusters_->associations.firstLink() : nullptr;
    return cursor && cursor->elem ? cursor->elem->object : nullptr;
}

ZqMCluster *LmStep::nextStepCluster(ClusterCursor &cursor) {
    if (!stepClusters_) return nullptr;
    // A null cursor starts the walk, so a loop can use this method alone.
    if (!cursor) return firstStepCluster(cursor);
    // At the end the cursor stays on the last link. Setting it to null would make the next call
    // start again from the first cluster.
    if (!cursor->next) return nullptr;
    cursor = cursor->next;
    return cursor->elem ? cursor->elem->object : nullptr;
}

LmClusterAttribute *LmStep::clusterAttribute(ClusterCursor &cursor) {
    if (!stepClusters_ || !cursor || !cursor->elem) return nullptr;
    return cursor->elem->attribute;
}

void LmStep::addStepCluster(ZqMCluster *cluster) {
    StepClusters &list = getStepClusters();
    for (auto *link = list.associations.firstLink(); link; link = link->next) {
        if (!link->elem || !link->elem->object) break;
        // Clusters are compared by pointer, so only the same object counts as already present.
        if (link->elem->object == cluster) return;
    }
    auto *attribute = LmClusterAttribute::createNew();
    list.associations.insert_last(new StepClusters::AttributedAssociation(cluster, attribute));
}

void LmStep::removeAllStepClusters() {
    if (stepClusters_) stepClusters_->clearList();
}

void LmStep::prepareStepClusters() {
    if (!stepClusters_) return;
    auto *link = stepClusters_->associations.firstLink();
    while (link) {
        // The next link is read first, because deleting the association takes the current link out
        // of the list.
        auto *next = link->next;
        StepClusters::AttributedAssociation *association = link->elem;
        if (association && (!association->attribute || !association->attribute->jobMap)) {
            StepClusters::cursor_t at = nullptr;
            // The list only unlinks the association; deleting it is up to this method. An
            // association with an attribute but no job map goes too.
            delete stepClusters_->associations.delete_elem(association, at);
        }
        link = next;
    }
}

void LmStep::markClusterStates(int state) {
    if (!stepClusters_) return;
    // Links without an association or attribute are passed over.
    for (auto *link = stepClusters_->associations.firstLink(); link; link = link->next)
        if (link->elem && link->elem->attribute) link->elem->attribute->state = state;
}
