// JobKeySet: the job-key range of one job-queue daemon, by the name of its
// machine: the range start, a multiple of 0x10000 below 0x80000000. Sets
// travel only in their untagged form (the keys file).
#pragma once

#include <cstdint>

#include "runtime/model/Context.h"

inline constexpr int ZQ_TYPE_JOB_KEY_SET = 205;
inline constexpr ZQ_Specification ZQ_JobKeySetName = ZQ_Specification(150001);
inline constexpr ZQ_Specification ZQ_JobKeySetRangeStart = ZQ_Specification(150002);

class JobKeySet : public Context {
  public:
    JobKeySet() = default;
    JobKeySet(const string &name, int start) : _name(name), _job_key_range_start(start) {}
    ~JobKeySet() override = default;

    int sub_type() const override { return ZQ_TYPE_JOB_KEY_SET; }
    const char *type_name() const override { return "JobKeySet"; }

    // The tagged form is not used.
    int encode(ZqStream &) override { return 0; }
    // The name as a string, then the range start as an XDR int.
    int routeFastPath(ZqStream &s) override;

    // Every set has the key 0 and matches none: the list is never merged.
    Element *key() const { return Element::allocate_int(0); }
    int matches(Element *) const { return 0; }
    int enableRoute() const { return 1; }

    string _name;
    int _job_key_range_start = 0;
};
