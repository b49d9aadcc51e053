/*
 * Moves a limit to and from a stream as three separately coded fields, and maps class-stanza limit
 * keywords to resource numbers. encode routes the resource first, then the hard and soft values;
 * fetch builds an element for one field, and insert checks an element before storing it. The
 * object holds no lock of its own.
 */
#include "runtime/config/ZqLimit.h"

#include "runtime/stream/ZqStream.h"

int ZqLimit::encode(ZqStream &s) {
    // The && chain ends at the first field that fails, so later fields are not routed after an
    // error.
    return route_variable(s, static_cast<ZQ_Specification>(ConfigSpec::LIMIT_RESOURCE)) &&
           route_variable(s, static_cast<ZQ_Specification>(ConfigSpec::LIMIT_HARD)) &&
           route_variable(s, static_cast<ZQ_Specification>(ConfigSpec::LIMIT_SOFT));
}

Element *ZqLimit::fetch(ZQ_Specification spec) {
    switch (static_cast<int>(spec)) {
        case ConfigSpec::LIMIT_HARD:
            return Element::allocate_int64(hard_);
        case ConfigSpec::LIMIT_SOFT:
            return Element::allocate_int64(soft_);
        case ConfigSpec::LIMIT_RESOURCE:
            return Element::allocate_int(resource_);
        default:
            return nullptr;
    }
}

int ZqLimit::insert(ZQ_Specification spec, Element *v) {
    ElementHolder value(v);
    int64_t n = 0;
    switch (static_cast<int>(spec)) {
        case ConfigSpec::LIMIT_HARD:
            // A null or unreadable value is refused before the assignment, so the old limit stays.
            if (!v || !v->to_int64(n)) return 0;
            hard_ = n;
            return 1;
        case ConfigSpec::LIMIT_SOFT:
            if (!v || !v->to_int64(n)) return 0;
            soft_ = n;
            return 1;
        case ConfigSpec::LIMIT_RESOURCE: {
            int r = 0;
            // UNKNOWN_RESOURCE itself is accepted, because a default-constructed limit carries it.
            // The enum runs from CPU = 0 to UNKNOWN_RESOURCE = 14, so 14 passes while -1 and 15
            // are refused.
            if (!v || !v->to_int(r) || r < 0 || r > UNKNOWN_RESOURCE) return 0;
            resource_ = r;
            return 1;
        }
        default:
            return 1;  // a field of a newer peer
    }
}

int ZqLimit::resourceOf(Kw keyword) {
    switch (keyword) {
        case Kw::CPU_LIMIT:
            return CPU;
        case Kw::CORE_LIMIT:
            return CORE;
        case Kw::AS_LIMIT:
            return AS;
        case Kw::DATA_LIMIT:
            return DATA;
        case Kw::FILE_LIMIT:
            return FSIZE;
        case Kw::LOCKS_LIMIT:
            return LOCKS;
        case Kw::MEMLOCK_LIMIT:
            return MEMLOCK;
        case Kw::NOFILE_LIMIT:
            return NOFILE;
        case Kw::NPROC_LIMIT:
            return NPROC;
        case Kw::RSS_LIMIT:
            return RSS;
        case Kw::STACK_LIMIT:
            return STACK;
        case Kw::WALL_CLOCK_LIMIT:
            return WALL_CLOCK;
        case Kw::JOB_CPU_LIMIT:
            return JOB_CPU;
        case Kw::CKPT_TIME_LIMIT:
            return CKPT_TIME;
        default:
            return UNKNOWN_RESOURCE;
    }
}
