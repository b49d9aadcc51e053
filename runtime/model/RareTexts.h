// Texts that most objects of a class leave empty (a step's checkpoint
// paths, its reservation), kept together in one block that exists only
// while one of them is set: an object without them holds one pointer where
// it would hold a text each. Texts is a struct of string members with an
// empty() test of them all.
#pragma once

#include <memory>

#include "runtime/model/Element.h"
#include "runtime/stream/ZqStream.h"

template <class Texts>
class RareTexts {
  public:
    using Member = string Texts::*;

    const string &get(Member text) const {
        static const string &none = *new string;
        return block_ ? block_.get()->*text : none;
    }
    void set(Member text, const string &v) {
        if (!block_) {
            if (v.empty()) return;
            block_ = std::make_unique<Texts>();
        }
        block_.get()->*text = v;
        if (v.empty() && block_->empty()) block_.reset();
    }
    // The stored text, null while there is no block.
    string *stored(Member text) { return block_ ? &(block_.get()->*text) : nullptr; }

  private:
    std::unique_ptr<Texts> block_;
};

// One of those texts as a class's field list hands it to the field
// conversions (FieldValue.h): it reads and writes as a text.
template <class Texts>
struct RareText {
    RareTexts<Texts> &texts;
    typename RareTexts<Texts>::Member member;
};

template <class Texts>
Element *fieldElement(const RareText<Texts> &field) {
    return Element::allocate_string(field.texts.get(field.member));
}

template <class Texts>
int readFieldValue(const Element &e, RareText<Texts> &field) {
    if (e.type() != ZQ_TYPE_STRING) return 0;
    field.texts.set(field.member, static_cast<const StringElement &>(e).value);
    return 1;
}

template <class Texts>
int routeValue(ZqStream &s, RareText<Texts> &field) {
    if (s.decoding()) {
        string v;
        if (!s.route(v)) return 0;
        field.texts.set(field.member, v);
        return 1;
    }
    if (string *stored = field.texts.stored(field.member)) return s.route(*stored);
    string none;
    return s.route(none);
}
