#include "runtime/model/Context.h"

#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "runtime/base/Error.h"
#include "runtime/base/Log.h"
#include "runtime/model/ModelTypes.h"
#include "runtime/stream/ZqStream.h"

Context::Context() = default;
Context::~Context() = default;

void Context::deallocate() {
    if (refCount_.load() == 0) delete this;
}

bool RouteTraces::switchNow() {
    return logWants(D::ROUTE);
}

bool RouteTraces::begin() {
    if (depth_++ != 0) return false;
    wanted_ = switchNow();
    return true;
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
        // A field's direct form first: one call for most tags.
        const auto code = static_cast<ZQ_Specification>(spec);
        int direct = decodeField(code, s);
        if (direct < 0) direct = decode(code, s);
        if (!direct) return 0;
    }
}

int Context::encode(ZqStream &) { return 1; }

// The tagged reader tried the field's direct form before; here the value
// goes through an element and insert(), which store the same.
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
    int ok = encodeField(s, spec);
    if (ok < 0) {
        ElementHolder value(fetch(spec));
        int code = spec;
        ok = value.get() && s.route(code) && value->route(s);
    }
    if (!ok)
        dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", programName(),
                 specification_name(spec), static_cast<long>(spec), where);
    else if (RouteTraces::wanted())  // the name is looked up under a lock: only for the line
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
// Written while the types are registered, then only read: by every thread
// that decodes, at once. Readers take the current table without a lock; a
// registration publishes a new table, and the tables it replaces are kept,
// never destroyed, for readers that may still hold them.
struct AllocatorTable {
    std::unordered_map<int, ContextFactory::Allocator> byType;
    // The same allocators by type code, for the codes below kDense: a
    // decoder's look-up is then one load.
    static constexpr int kDense = 1024;
    std::vector<const ContextFactory::Allocator *> dense;

    void index() {
        dense.assign(kDense, nullptr);
        for (const auto &[type, allocator] : byType)
            if (type >= 0 && type < kDense) dense[static_cast<size_t>(type)] = &allocator;
    }
    const ContextFactory::Allocator *find(int type) const {
        if (type >= 0 && type < kDense)
            return dense.empty() ? nullptr : dense[static_cast<size_t>(type)];
        auto it = byType.find(type);
        return it == byType.end() ? nullptr : &it->second;
    }
};
struct Allocators {
    std::mutex lock;
    std::atomic<const AllocatorTable *> current{new AllocatorTable};
    std::vector<const AllocatorTable *> replaced;
};
Allocators &allocators() {
    static Allocators *a = new Allocators;  // never destroyed: decoders may outlive statics
    return *a;
}

template <class Change>
void changeTable(Change &&change) {
    Allocators &a = allocators();
    std::lock_guard<std::mutex> guard(a.lock);
    const AllocatorTable *old = a.current.load(std::memory_order_relaxed);
    auto *next = new AllocatorTable{old->byType, {}};
    change(next->byType);
    next->index();
    a.current.store(next, std::memory_order_release);
    a.replaced.push_back(old);
}

std::atomic<bool> modelTypesRegistered{false};
}  // namespace

void ContextFactory::add_context_allocator(int type, Allocator allocator) {
    changeTable([&](auto &t) { t[type] = std::move(allocator); });
}

void ContextFactory::add_default_allocator(int type, Allocator allocator) {
    changeTable([&](auto &t) { t.emplace(type, std::move(allocator)); });
}

Context *ContextFactory::allocate(int type) {
    if (!modelTypesRegistered.load(std::memory_order_acquire)) {
        registerModelTypes();
        modelTypesRegistered.store(true, std::memory_order_release);
    }
    const AllocatorTable *table = allocators().current.load(std::memory_order_acquire);
    const Allocator *allocator = table->find(type);
    return allocator ? (*allocator)() : nullptr;
}

Context *Context::allocate_context(int type) { return ContextFactory::allocate(type); }
