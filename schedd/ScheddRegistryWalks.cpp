#include "schedd/ScheddRegistry.h"

int ScheddRegistry::jobCountLocked() {
    SimpleVector<BT_Path::PList> path(0, 5);
    int n = 0;
    for (ScheddJob *record = jobs_.locate_first(path); record; record = jobs_.locate_next(path))
        ++n;
    return n;
}

LmJob *ScheddRegistry::lastJobLocked() {
    SimpleVector<BT_Path::PList> path(0, 5);
    LmJob *last = nullptr;
    for (ScheddJob *record = jobs_.locate_first(path); record; record = jobs_.locate_next(path))
        last = record->job();
    return last;
}

void ScheddRegistry::forEachStepLocked(const std::function<void(ScheddStep *)> &visit) {
    SimpleVector<BT_Path::PList> path(0, 5);
    for (ScheddStep *record = steps_.locate_first(path); record; record = steps_.locate_next(path))
        visit(record);
}
