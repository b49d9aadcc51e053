// What of a model object goes on the wire. The transaction the calling
// thread runs (Thread::origin_thread()->currentTransaction()) is the
// routing transaction: while an object is encoded, its enableRoute(element)
// is asked for every part (a job's steps, a step's machines and nodes, a
// node's tasks and machines ...) and its specificationVector() names the
// fields of the job model to write. Without a routing transaction, or with
// no (or an empty) specification vector, everything goes.
//
// Records of the job queue are never filtered: whatever transaction stores
// a job, the queue must keep all of it.
#pragma once

#include "runtime/model/Element.h"

class TransAction;
class ZqStream;

// While one lives on a thread, nothing routed on that thread is filtered.
class UnfilteredRouting {
  public:
    UnfilteredRouting();
    ~UnfilteredRouting();
    UnfilteredRouting(const UnfilteredRouting &) = delete;
    UnfilteredRouting &operator=(const UnfilteredRouting &) = delete;
    // True when the stream writes a record that must not be filtered.
    static bool required(const ZqStream &s);
};

// The routing transaction of the calling thread, or null (also inside an
// UnfilteredRouting scope).
TransAction *routingTransaction();
// Nonzero when the part e is to be written.
int routeAdmits(Element *e);
// Nonzero when the field of that code is to be written.
int routeWants(int spec);
