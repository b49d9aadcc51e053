/*
 * Carries a list of step changes between processes as three tagged fields: step ids, change types
 * and change values. Types and values are parallel vectors, and the record frees its values when
 * it is destroyed or when new ones replace them. Sending goes through fetch, which hands out
 * copies; receiving goes through insert, which takes the elements out of the decoded array.
 */
#include "runtime/model/ModifyParms.h"

#include "runtime/model/FieldValue.h"
#include "runtime/model/ModelTypes.h"

void registerModifyParmsTypes() {
    ContextFactory::add_default_allocator(ZQ_TYPE_MODIFY_PARMS,
                                          []() -> Context * { return new ZqModifyParms; });
    register_type_name(ZQ_TYPE_MODIFY_PARMS, "ZqModifyParms");
}

namespace {
// A copy of a value of the kinds a change carries (integers and texts);
// other kinds go as an integer 0, which no change reads as a text.
Element *copyOf(const Element *v) {
    // A null value also ends as the integer 0, so the copied array keeps one entry per value and
    // stays aligned with the types.
    int64_t number = 0;
    string text;
    if (v && v->type() == ZQ_TYPE_STRING) return Element::allocate_string(v->to_string(text));
    if (v && v->type() == ZQ_TYPE_INT64 && v->to_int64(number)) return Element::allocate_int64(number);
    int small = 0;
    if (v && v->to_int(small)) return Element::allocate_int(small);
    return Element::allocate_int(0);
}
}  // namespace

ZqModifyParms::~ZqModifyParms() {
    for (Element *v : values)
        if (v) v->deallocate();
}

// The two vectors grow together, so index i in one belongs to index i in the other. The caller
// must not free value afterwards.
void ZqModifyParms::add(int type, Element *value) {
    types.push_back(type);
    values.push_back(value);
}

int ZqModifyParms::encode(ZqStream &s) {
    return route_variable(s, ZQ_ModifyParmsStepIds) && route_variable(s, ZQ_ModifyParmsTypes) &&
           route_variable(s, ZQ_ModifyParmsValues);
}

Element *ZqModifyParms::fetch(ZQ_Specification spec) {
    std::vector<Element *> items;
    switch (static_cast<int>(spec)) {
        case ZQ_ModifyParmsStepIds: return fieldElement(stepIds);
        case ZQ_ModifyParmsTypes:
            for (int t : types) items.push_back(Element::allocate_int(t));
            return Element::allocate_array(std::move(items));
        case ZQ_ModifyParmsValues:
            // Copies are needed because the array owns its items while the record keeps its own
            // values.
            for (const Element *v : values) items.push_back(copyOf(v));
            return Element::allocate_array(std::move(items));
        default: return Context::fetch(spec);
    }
}

int ZqModifyParms::insert(ZQ_Specification spec, Element *v) {
    if (!v) return 0;
    // Holds v through each early return; release() gives it up where the base class takes over.
    ElementHolder value(v);
    if (spec == ZQ_ModifyParmsStepIds) return readFieldValue(*v, stepIds);
    if (spec != ZQ_ModifyParmsTypes && spec != ZQ_ModifyParmsValues)
        return Context::insert(spec, value.release());
    std::vector<Element *> *items = nullptr;
    // Checked before anything is changed: 1024 items pass, 1025 are refused and the record stays
    // as it was.
    if (!v->to_vector(items) || !items || items->size() > static_cast<size_t>(kMaxChanges))
        return 0;
    if (spec == ZQ_ModifyParmsTypes) {
        // Collected aside first, so an item that is null or not an integer leaves the old types
        // untouched.
        std::vector<int> read;
        for (Element *item : *items) {
            int t = 0;
            if (!item || !item->to_int(t)) return 0;
            read.push_back(t);
        }
        types = std::move(read);
        return 1;
    }
    for (Element *old : values)
        if (old) old->deallocate();
    values = std::move(*items);
    // The array must no longer list the elements the record now owns, or they would be freed
    // twice.
    items->clear();
    return 1;
}
