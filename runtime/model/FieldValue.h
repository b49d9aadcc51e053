// Conversions between field values of the model classes and the elements
// that carry them in the tagged form.
#pragma once

#include <cstdint>

#include "runtime/model/Element.h"

inline Element *fieldElement(int v) {
    return Element::allocate_int(v);
}
inline Element *fieldElement(int64_t v) {
    return Element::allocate_int64(v);
}
inline Element *fieldElement(double v) {
    return Element::allocate_float(v);
}
inline Element *fieldElement(const string &v) {
    return Element::allocate_string(v);
}

// Each answers 0 and leaves out untouched when the element does not carry
// a value of the field's kind.
inline int readFieldValue(const Element &e, int &out) {
    return e.to_int(out);
}
inline int readFieldValue(const Element &e, int64_t &out) {
    return e.to_int64(out);
}
inline int readFieldValue(const Element &e, double &out) {
    return e.to_float(out);
}
inline int readFieldValue(const Element &e, string &out) {
    if (e.type() != ZQ_TYPE_STRING) return 0;
    out = static_cast<const StringElement &>(e).value;
    return 1;
}

// The field look-ups of a class that lists its fields with a forEach(f)
// calling f(code, field) for each field while f answers nonzero.

// A new element holding the field of that code; null when there is none.
template <class ForEach>
Element *fetchField(ForEach &&forEach, ZQ_Specification spec) {
    Element *found = nullptr;
    forEach([&](ZQ_Specification code, auto &field) {
        if (code == spec) found = fieldElement(field);
        return !found;
    });
    return found;
}

// Stores v into the field of that code: 1 stored, 0 v is of another kind,
// -1 no field has that code.
template <class ForEach>
int insertField(ForEach &&forEach, ZQ_Specification spec, const Element &v) {
    int result = -1;
    forEach([&](ZQ_Specification code, auto &field) {
        if (code == spec) result = readFieldValue(v, field);
        return result < 0;
    });
    return result;
}
