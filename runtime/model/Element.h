// Element: the routable value at the root of the object model. Every value
// that travels is an element: an integer, a 64-bit integer, a float, a
// string, an array of elements, or a Context (a model object with fields).
//
// The element form on the stream is the element's type code (XDR int, its
// sub_type) followed by its body; route() writes or reads both, routeBody()
// the body alone.
#pragma once

#include <climits>
#include <cstdint>
#include <string_view>
#include <vector>

#include "runtime/base/String.h"
#include "runtime/model/Types.h"

class StringElement;
class ZqStream;

class Element {
public:
    Element() = default;
    virtual ~Element() = default;
    Element(const Element &) = delete;
    Element &operator=(const Element &) = delete;

    virtual int type() const = 0;
    virtual int sub_type() const { return type(); }
    virtual const char *type_name() const { return type_to_string(sub_type()); }

    // Conversions: nonzero when the element converts; out untouched otherwise.
    virtual int to_int(int &) const { return 0; }
    virtual int to_int64(int64_t &) const { return 0; }
    virtual int to_float(double &) const { return 0; }
    virtual string &to_string(string &out) const {
        out = "";
        return out;
    }
    virtual int to_vector(std::vector<Element *> *&) { return 0; }
    virtual int to_ELEM(Element *&) { return 0; }

    virtual void deallocate() { delete this; }
    virtual Element *copy() { return this; }
    virtual Element *arithmetic(Element *, int) { return nullptr; }
    virtual Element *logical(Element *, int) { return nullptr; }
    virtual Element *unary_plus() { return nullptr; }
    virtual Element *unary_minus() { return nullptr; }
    virtual Element *unary_not() { return nullptr; }
    virtual Element *eval() { return nullptr; }

    // The element form: type code then body. Decoding reads the type code
    // and fails when it is not this element's.
    virtual int route(ZqStream &s);
    virtual int routeBody(ZqStream &s) = 0;

    // Reads one element in the element form. With e given the body is read
    // into it (the type codes must agree); with e null an element of the
    // type the stream names is created (primitives here, contexts through
    // the context factory) and handed back in e. Nonzero on success; on
    // failure an element created here is released and e is left as given.
    static int route_decode(ZqStream &s, Element *&e);
    // As route_decode with e null, but a string element is read into
    // scratch (e is then scratch, for the caller not to deallocate): for
    // the keys and terminators a reader only looks at.
    static int route_decode(ZqStream &s, Element *&e, StringElement &scratch);
    // Reads one element and converts it to an int, as to_int does (value
    // is untouched when it does not convert; converted says which); an
    // integer element is read in place, without an element made for it.
    static int route_decode_int(ZqStream &s, int &value, bool &converted);
    // Reads the body of an element whose type code was read already, into
    // a new element of that type handed back in e for the caller to
    // deallocate. Nonzero on success; e is left as given on failure.
    static int route_decode_typed(ZqStream &s, int code, Element *&e);
    // True when an element read now lies within the nesting bound those
    // reads keep: a reader that parses values in place must then agree.
    static bool decodeMayNest();

    static Element *allocate_int(int v);
    static Element *allocate_int64(int64_t v);
    static Element *allocate_float(double v);
    static Element *allocate_string(const string &v);
    // An array element owning the given elements.
    static Element *allocate_array(std::vector<Element *> items);
};

class IntElement : public Element {
public:
    explicit IntElement(int v = 0) : value(v) {}
    int type() const override { return ZQ_TYPE_INT; }
    int to_int(int &out) const override { return out = value, 1; }
    int to_int64(int64_t &out) const override { return out = value, 1; }
    int to_float(double &out) const override { return out = value, 1; }
    string &to_string(string &out) const override { return out = string(value); }
    int routeBody(ZqStream &s) override;
    int value;
};

class Int64Element : public Element {
public:
    explicit Int64Element(int64_t v = 0) : value(v) {}
    int type() const override { return ZQ_TYPE_INT64; }
    int to_int(int &out) const override { return out = static_cast<int>(value), 1; }
    int to_int64(int64_t &out) const override { return out = value, 1; }
    int to_float(double &out) const override { return out = static_cast<double>(value), 1; }
    string &to_string(string &out) const override {
        return out = string(static_cast<long long>(value));
    }
    int routeBody(ZqStream &s) override;
    int64_t value;
};

class FloatElement : public Element {
public:
    explicit FloatElement(double v = 0) : value(v) {}
    int type() const override { return ZQ_TYPE_FLOAT; }
    // A value no int holds (or not a number) is not converted.
    int to_int(int &out) const override {
        if (!(value >= INT_MIN && value <= INT_MAX)) return 0;
        return out = static_cast<int>(value), 1;
    }
    int to_float(double &out) const override { return out = value, 1; }
    string &to_string(string &out) const override { return out = string::format("%g", value); }
    int routeBody(ZqStream &s) override;
    double value;
};

class StringElement : public Element {
public:
    explicit StringElement(const string &v = string()) : value(v) {}
    int type() const override { return ZQ_TYPE_STRING; }
    string &to_string(string &out) const override { return out = value; }
    int routeBody(ZqStream &s) override;
    string value;
};

// An array of elements; owns them (deallocates each when it goes).
class ArrayElement : public Element {
public:
    ArrayElement() = default;
    explicit ArrayElement(std::vector<Element *> v) : items(std::move(v)) {}
    ~ArrayElement() override;
    int type() const override { return ZQ_TYPE_ARRAY; }
    int to_vector(std::vector<Element *> *&out) override { return out = &items, 1; }
    int routeBody(ZqStream &s) override;
    std::vector<Element *> items;

    static constexpr uint32_t kMaxItems = 1u << 20;
};

// Deallocates an element at scope end (keys, temporary values).
class ElementHolder {
public:
    explicit ElementHolder(Element *e = nullptr) : e_(e) {}
    ~ElementHolder() {
        if (e_) e_->deallocate();
    }
    ElementHolder(const ElementHolder &) = delete;
    ElementHolder &operator=(const ElementHolder &) = delete;
    Element *get() const { return e_; }
    Element *operator->() const { return e_; }
    Element *release() {
        Element *e = e_;
        e_ = nullptr;
        return e;
    }

private:
    Element *e_;
};

// True when key is a string element with exactly the given text.
bool isStringElement(const Element *key, const char *text);
// The same for a whole name, bytes after a NUL included.
inline bool isStringElement(const Element *key, std::string_view text) {
    return key && key->type() == ZQ_TYPE_STRING &&
           std::string_view(static_cast<const StringElement *>(key)->value) == text;
}
