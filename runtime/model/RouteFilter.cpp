/*
 * Decides which parts and fields of an object are written by asking the calling thread's
 * transaction; routeAdmits and routeWants both get it from routingTransaction, so an
 * UnfilteredRouting scope makes both answer 1.
 */
#include "runtime/model/RouteFilter.h"

#include "lib/Vector.h"
#include "runtime/net/TransAction.h"
#include "runtime/stream/ZqStream.h"
#include "runtime/sync/Thread.h"

namespace {
// A count, not a flag, so that scopes can nest: filtering resumes when the outermost one ends.
thread_local int unfilteredDepth = 0;
}  // namespace

UnfilteredRouting::UnfilteredRouting() {
    ++unfilteredDepth;
}

UnfilteredRouting::~UnfilteredRouting() {
    --unfilteredDepth;
}

bool UnfilteredRouting::required(const ZqStream &s) {
    return s.routeContext == RouteContext::JOB_QUEUE;
}

TransAction *routingTransaction() {
    return unfilteredDepth > 0 ? nullptr : Thread::origin_thread()->currentTransaction();
}

int routeAdmits(Element *e) {
    TransAction *t = routingTransaction();
    return t ? t->enableRoute(e) : 1;
}

int routeWants(int spec) {
    TransAction *t = routingTransaction();
    Vector<int> *wanted = t ? t->specificationVector() : nullptr;
    if (!wanted || wanted->size() == 0) return 1;
    for (int i = 0; i < wanted->size(); ++i)
        if ((*wanted)[i] == spec) return 1;
    return 0;
}
