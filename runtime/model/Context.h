// Context: the model object base. A context is a reference-counted element
// whose fields are addressed by specification codes. Its tagged form is a
// sequence of (XDR int specification, value element) pairs closed by the
// end tag ZQ_SPEC_END_OF_CONTEXT; its untagged form (routeFastPath) is the
// fields in a fixed order, defined by each class.
#pragma once

#include <atomic>
#include <functional>

#include "runtime/model/Element.h"
#include "runtime/sync/Semaphore.h"

// Whether route trace lines are wanted. While a list is routed on this
// thread, what its outermost list read once at its start (the fields of its
// elements, often many, then need no look-up each); elsewhere the switch
// as it is now.
class RouteTraces {
public:
    static bool wanted() { return depth_ ? wanted_ : switchNow(); }
    // Around the routing of a list: the switch is read at the first
    // begin() and kept until the last end(); whether this is the first.
    static bool begin();
    static void end() { --depth_; }

private:
    static bool switchNow();
    static inline thread_local int depth_ = 0;
    static inline thread_local bool wanted_ = false;
};

class Context : public Element {
public:
    Context();
    ~Context() override;

    int type() const override { return ZQ_TYPE_CONTEXT; }
    int sub_type() const override { return ZQ_TYPE_CONTEXT; }
    const char *type_name() const override { return "Context"; }

    // Contexts end by reference count. A context nobody holds (count 0),
    // such as one a reader created and then discarded, is deleted here so
    // that it does not leak; a held one is left to its holders.
    void deallocate() override;
    virtual void do_init() {}
    virtual void clear() {}
    virtual int verify_content() { return 1; }

    // Tagged form: when encoding, encode() then the end tag; when decoding,
    // for every tag until the end tag decodeField(spec), or decode(spec)
    // where the class has no direct form for it.
    int routeBody(ZqStream &s) override;
    // Writes the fields of the tagged form (without the end tag).
    virtual int encode(ZqStream &s);
    // Reads the value of one tag: by default one element handed to insert().
    virtual int decode(ZQ_Specification spec, ZqStream &s);
    // Untagged form; the base routes nothing.
    virtual int routeFastPath(ZqStream &s) { return 1; }

    // A new element holding the field's value, or null.
    virtual Element *fetch(ZQ_Specification spec);
    virtual Element *fetch(const char *name);
    // Stores v into the field; takes v (deallocates it). 1 on success.
    virtual int insert(ZQ_Specification spec, Element *v);
    virtual int fetch_reference() { return 0; }

    // The direct forms of a field, for classes that can route it without an
    // element made for its value. encodeField writes spec's tag and the
    // value in the element form, as route_variable would with fetch(spec);
    // decodeField reads the value of spec's tag into the field, as decode()
    // would with insert(spec, ...). Both answer 1 or 0 as those do, and -1,
    // having routed nothing, when the class has no direct form for spec.
    // The reader tries decodeField first: a class's decode() never sees
    // a spec that its decodeField reads.
    virtual int encodeField(ZqStream &, ZQ_Specification) { return -1; }
    virtual int decodeField(ZQ_Specification, ZqStream &) { return -1; }

    // Writes spec and the element that fetch(spec) gives; logs a failure.
    // where names the routine the field is routed for in the trace lines.
    int route_variable(ZqStream &s, ZQ_Specification spec, const char *where = nullptr);

    // Reference counts. rel_ref deletes the object at 0 and aborts below 0.
    virtual int get_ref(const char *label);
    virtual int rel_ref(const char *label);
    int refCount() const { return refCount_.load(); }
    virtual int display_ref() const { return refCount_.load(); }

    virtual void contextLock(ZqStream *) {}
    virtual void contextReadLock(ZqStream *) {}
    virtual void contextUnLock(ZqStream *) {}

    // A new context of the given type code, or null when no allocator is
    // registered for it.
    static Context *allocate_context(int type);

protected:
    Semaphore objectLock_{1, 0};

private:
    std::atomic<int> refCount_{0};
};

// Creates contexts by type code for readers that meet a type on the stream.
// The model's own classes are registered on first use (registerModelTypes).
class ContextFactory {
public:
    using Allocator = std::function<Context *()>;
    // Sets the allocator of the type, replacing the one it had.
    static void add_context_allocator(int type, Allocator allocator);
    // Sets the allocator only when the type has none yet: the built-in
    // classes register this way, so that a daemon's own stays.
    static void add_default_allocator(int type, Allocator allocator);
    static Context *allocate(int type);
};

// Takes a reference for the scope and releases it at scope end.
class ContextRef {
public:
    ContextRef(Context *c, const char *label) : c_(c), label_(label) {
        if (c_) c_->get_ref(label_);
    }
    ~ContextRef() {
        if (c_) c_->rel_ref(label_);
    }
    ContextRef(const ContextRef &) = delete;
    ContextRef &operator=(const ContextRef &) = delete;

private:
    Context *c_;
    const char *label_;
};
