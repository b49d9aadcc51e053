// Rusage: a resource-usage record (the kernel's struct rusage) that travels
// as its eighteen values, each a 64-bit integer: user time (seconds,
// microseconds), system time (seconds, microseconds), then the fourteen
// counters in their struct order.
#pragma once

#include <sys/resource.h>

class ZqStream;

class Rusage {
  public:
    static constexpr int kValueCount = 18;

    Rusage() : ru{} {}

    int route(ZqStream &s);
    // The values in their stream order; fromValues reads kValueCount.
    void toValues(long long *values) const;
    void fromValues(const long long *values);

    struct rusage ru;
};
