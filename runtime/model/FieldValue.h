// Conversions between field values of the model classes and the elements
// that carry them in the tagged form.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "runtime/model/Element.h"
#include "runtime/stream/ZqStream.h"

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

// Lists of integers (occurrence numbers): an array element of int elements
// in the tagged form, an XDR count and the integers in the untagged one.
inline Element *fieldElement(const std::vector<int> &v) {
    std::vector<Element *> items;
    items.reserve(v.size());
    for (int n : v) items.push_back(Element::allocate_int(n));
    return Element::allocate_array(std::move(items));
}

inline int readFieldValue(const Element &e, std::vector<int> &out) {
    std::vector<Element *> *items = nullptr;
    if (!const_cast<Element &>(e).to_vector(items)) return 0;
    std::vector<int> numbers;
    numbers.reserve(items->size());
    for (const Element *item : *items) {
        int n = 0;
        if (!item || !item->to_int(n)) return 0;
        numbers.push_back(n);
    }
    out = std::move(numbers);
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

// Lists of texts (aliases, features): an array element of string elements
// in the tagged form, an XDR count and the texts in the untagged one.
inline constexpr int kMaxFieldListItems = 1 << 16;

inline Element *fieldElement(const std::vector<string> &v) {
    std::vector<Element *> items;
    items.reserve(v.size());
    for (const string &text : v) items.push_back(Element::allocate_string(text));
    return Element::allocate_array(std::move(items));
}

inline int readFieldValue(const Element &e, std::vector<string> &out) {
    std::vector<Element *> *items = nullptr;
    if (!const_cast<Element &>(e).to_vector(items)) return 0;
    std::vector<string> texts;
    texts.reserve(items->size());
    for (const Element *item : *items) {
        if (!item || item->type() != ZQ_TYPE_STRING) return 0;
        texts.push_back(static_cast<const StringElement *>(item)->value);
    }
    out = std::move(texts);
    return 1;
}

// The element form of a field value written straight from the field:
// the bytes its element (fieldElement) writes, without the element.
inline int writeFieldElement(ZqStream &s, int v) {
    int code = ZQ_TYPE_INT;
    return s.route(code) && s.route(v);
}
inline int writeFieldElement(ZqStream &s, int64_t v) {
    int code = ZQ_TYPE_INT64;
    return s.route(code) && s.route(v);
}
inline int writeFieldElement(ZqStream &s, double v) {
    int code = ZQ_TYPE_FLOAT;
    return s.route(code) && s.route(v);
}
inline int writeFieldElement(ZqStream &s, const string &v) {
    int code = ZQ_TYPE_STRING;
    return s.route(code) && s.putText(v.c_str(), static_cast<u_int>(v.length()));
}
inline int writeFieldElement(ZqStream &s, const std::vector<string> &v) {
    int code = ZQ_TYPE_ARRAY;
    int count = static_cast<int>(v.size());
    if (!s.route(code) || !s.route(count)) return 0;
    for (const string &text : v)
        if (!writeFieldElement(s, text)) return 0;
    return 1;
}

// The element type a field of that kind is read from in place; any other
// type goes through an element and its conversion (readFieldValue).
template <class V>
inline constexpr int kDirectElementType = -1;
template <>
inline constexpr int kDirectElementType<int> = ZQ_TYPE_INT;
template <>
inline constexpr int kDirectElementType<int64_t> = ZQ_TYPE_INT64;
template <>
inline constexpr int kDirectElementType<double> = ZQ_TYPE_FLOAT;
template <>
inline constexpr int kDirectElementType<string> = ZQ_TYPE_STRING;

// Reads one element into the field as readFieldValue stores it: 1 stored,
// 0 when the read fails or the element is of another kind (the field then
// keeps its value).
template <class V>
int readFieldElement(ZqStream &s, V &field) {
    int code = 0;
    if (!s.route(code)) return 0;
    if constexpr (kDirectElementType<V> >= 0) {
        if (code == kDirectElementType<V>) {
            // The stream stores an int or a text only once all of it is
            // read; a double it may store in halves.
            if constexpr (!std::is_same_v<V, double>) return s.route(field);
            V value{};
            if (!s.route(value)) return 0;
            field = value;
            return 1;
        }
    }
    Element *read = nullptr;
    if (!Element::route_decode_typed(s, code, read)) return 0;
    ElementHolder holder(read);
    return readFieldValue(*read, field);
}

// The direct forms (Context::encodeField/decodeField) of a class that lists
// its fields with forEach, as fetchField and insertField give them: -1 when
// no field has that code. A kind without a direct writer goes through its
// element.
template <class ForEach>
int encodeFieldOf(ForEach &&forEach, ZqStream &s, ZQ_Specification spec) {
    int result = -1;
    forEach([&](ZQ_Specification code, auto &field) {
        if (code != spec) return 1;
        int tag = code;
        if constexpr (requires { writeFieldElement(s, field); }) {
            result = s.route(tag) && writeFieldElement(s, field);
        } else {
            ElementHolder value(fieldElement(field));
            result = value.get() && s.route(tag) && value->route(s);
        }
        return 0;
    });
    return result;
}

template <class ForEach>
int decodeFieldOf(ForEach &&forEach, ZQ_Specification spec, ZqStream &s) {
    int result = -1;
    forEach([&](ZQ_Specification code, auto &field) {
        if (code != spec) return 1;
        result = readFieldElement(s, field);
        return 0;
    });
    return result;
}

// The untagged form of a field value.
template <class T>
int routeValue(ZqStream &s, T &v) {
    return s.route(v);
}

inline int routeValue(ZqStream &s, std::vector<int> &v) {
    int count = static_cast<int>(v.size());
    if (!s.route(count)) return 0;
    if (s.encoding()) {
        for (int &n : v)
            if (!s.route(n)) return 0;
        return 1;
    }
    if (!s.decoding()) return 1;
    if (count < 0 || count > kMaxFieldListItems) return 0;
    std::vector<int> numbers;
    for (int i = 0; i < count; ++i) {
        int n = 0;
        if (!s.route(n)) return 0;
        numbers.push_back(n);
    }
    v = std::move(numbers);
    return 1;
}

inline int routeValue(ZqStream &s, std::vector<string> &v) {
    int count = static_cast<int>(v.size());
    if (!s.route(count)) return 0;
    if (s.encoding()) {
        for (string &text : v)
            if (!s.route(text)) return 0;
        return 1;
    }
    if (!s.decoding()) return 1;
    if (count < 0 || count > kMaxFieldListItems) return 0;
    std::vector<string> texts(static_cast<size_t>(count));
    for (string &text : texts)
        if (!s.route(text)) return 0;
    v = std::move(texts);
    return 1;
}
