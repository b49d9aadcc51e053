// The abstract base of the growable arrays.
#pragma once

#include "runtime/stream/ZqStream.h"

class GenericVector {
public:
    virtual ~GenericVector() = default;
    virtual int size() const = 0;
    // The base routes nothing and succeeds.
    virtual int route(ZqStream &) { return 1; }
    // Moves this array's contents into target (same element type).
    virtual void assign(GenericVector *target) = 0;
};

inline int ZqStream::route(GenericVector &v) { return v.route(*this); }
