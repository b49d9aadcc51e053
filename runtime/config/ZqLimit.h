// ZqLimit: a hard and a soft limit of one resource (seconds, bytes or a
// count; -1 for none), as class stanzas configure them and steps carry them.
#pragma once

#include <cstdint>

#include "runtime/config/ConfigTypes.h"
#include "runtime/config/Keyword.h"
#include "runtime/model/Context.h"

class ZqLimit : public Context {
public:
    static constexpr int64_t kUnlimited = -1;

    // The resources a limit can be of; the process limits first, in the
    // order the starter applies them.
    enum Resource : int {
        CPU = 0,
        CORE,
        AS,
        DATA,
        FSIZE,
        LOCKS,
        MEMLOCK,
        NOFILE,
        NPROC,
        RSS,
        STACK,
        WALL_CLOCK,
        JOB_CPU,
        CKPT_TIME,
        UNKNOWN_RESOURCE,
    };

    explicit ZqLimit(int64_t hard = kUnlimited, int64_t soft = kUnlimited,
                     int resource = UNKNOWN_RESOURCE)
        : hard_(hard), soft_(soft), resource_(resource) {}

    int sub_type() const override { return ConfigType::LIMIT; }
    const char *type_name() const override { return "ZqLimit"; }

    int64_t hard() const { return hard_; }
    int64_t soft() const { return soft_; }
    int resource() const { return resource_; }
    bool isUnlimited() const { return hard_ == kUnlimited && soft_ == kUnlimited; }

    int encode(ZqStream &s) override;
    Element *fetch(ZQ_Specification spec) override;
    int insert(ZQ_Specification spec, Element *v) override;

    // The resource a class-stanza limit keyword sets, UNKNOWN_RESOURCE for
    // other keywords.
    static int resourceOf(Kw keyword);

private:
    int64_t hard_;
    int64_t soft_;
    int resource_;
};
