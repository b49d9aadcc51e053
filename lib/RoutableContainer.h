// RoutableContainerBase: the base of the routable containers over a
// standard container of pointers. The base cannot route its items and
// fails; the derived routable containers do the routing.
#pragma once

#include "runtime/stream/ZqStream.h"

template <class Container>
class RoutableContainerBase {
public:
    virtual ~RoutableContainerBase() = default;
    virtual int route(ZqStream &) { return 0; }

    Container items;
};
