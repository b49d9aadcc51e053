#include "runtime/model/Context.h"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "runtime/base/Error.h"
#include "runtime/base/Log.h"
#include "runtime/model/ModelTypes.h"
#include "runtime/stream/ZqStream.h"

Context::Context() = default;
Context::~Context() = default;

void Context::deallocate() {
    if (refCount_.load() == 0) delete this;
}

int Context::routeBody(ZqStream &s) {
    if (s.encoding()) {
        if (!encode(s)) return 0;
        int end = ZQ_SPEC_END_OF_CONTEXT;
        return s.route(end);
    }
    if (!s.decoding()) return 1;
    for (;;) {
        int spec = 0;
        if (!s.route(spec)) return 0;
        if (spec == ZQ_SPEC_END_OF_CONTEXT) return 1;
        if (!decode(static_cast<ZQ_Specification>(spec), s)) return 0;
    }
}

int Context::encode(ZqStream &) { return 1; }

int Context::decode(ZQ_Specification spec, ZqStream &s) {
    Element *value = nullptr;
    if (!Element::route_decode(s, value)) return 0;
    return insert(spec, value);
}

Element *Context::fetch(ZQ_Specification) { return nullptr; }

Element *Context::fetch(const char *) { return nullptr; }

int Context::insert(ZQ_Specification, Element *v) {
    // Fields this object does not know are read and dropped, so that newer
    // peers can add fields without breaking older readers.
    if (v) v->deallocate();
    return 1;
}

int Context::route_variable(ZqStream &s, ZQ_Specification spec, const char *where) {
    if (!where) where = "int Context::route_variable(ZqStream&, ZQ_Specification)";
    // The value is fetched before the tag is written: a tag without its
    // value would leave the reader out of step with the rest of the record.
    ElementHolder value(fetch(spec));
    int code = spec;
    int ok = value.get() && s.route(code) && value->route(s);
    if (!ok)
        dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", programName(),
                 specification_name(spec), static_cast<long>(spec), where);
    else if (logWants(D::ROUTE))  // the name is looked up under a lock: only for the line
        dprintfx(D::ROUTE, "%s: Routed %s (%ld) in %s\n", programName(),
                 specification_name(spec), static_cast<long>(spec), where);
    return ok;
}

int Context::get_ref(const char *) { return refCount_.fetch_add(1) + 1; }

int Context::rel_ref(const char *) {
    int count = refCount_.fetch_sub(1) - 1;
    ZQ_ASSERT(count >= 0);  // a holder released a reference it never took
    if (count == 0) delete this;
    return count;
}

namespace {
// Written while the types are registered, then only read: by every
// thread that decodes, at once.
struct Allocators {
    std::shared_mutex lock;
    std::unordered_map<int, ContextFactory::Allocator> byType;
};
Allocators &allocators() {
    static Allocators a;
    return a;
}
}  // namespace

void ContextFactory::add_context_allocator(int type, Allocator allocator) {
    Allocators &a = allocators();
    std::lock_guard<std::shared_mutex> guard(a.lock);
    a.byType[type] = std::move(allocator);
}

void ContextFactory::add_default_allocator(int type, Allocator allocator) {
    Allocators &a = allocators();
    std::lock_guard<std::shared_mutex> guard(a.lock);
    a.byType.emplace(type, std::move(allocator));
}

Context *ContextFactory::allocate(int type) {
    registerModelTypes();
    Allocators &a = allocators();
    Allocator fn;
    {
        std::shared_lock<std::shared_mutex> guard(a.lock);
        auto it = a.byType.find(type);
        if (it == a.byType.end()) return nullptr;
        fn = it->second;
    }
    return fn();
}

Context *Context::allocate_context(int type) { return ContextFactory::allocate(type); }
