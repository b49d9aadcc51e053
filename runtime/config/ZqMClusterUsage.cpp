/*
 * Carries the inbound and outbound host lists over a stream as arrays of string elements. fetch
 * turns a list into an array, and insert turns an array back into a list through readList, which
 * replaces the target only as a whole.
 */
#include "runtime/config/ZqMClusterUsage.h"

#include "runtime/config/ConfigValue.h"

namespace {
Element *listElement(const std::vector<string> &words) {
    std::vector<Element *> items;
    for (const string &w : words) items.push_back(Element::allocate_string(w));
    return Element::allocate_array(std::move(items));
}

bool readList(Element *v, std::vector<string> &out) {
    std::vector<Element *> *items = nullptr;
    if (!v || v->type() != ZQ_TYPE_ARRAY || !v->to_vector(items)) return false;
    // Words are collected in a local list, so a null or non-string item halfway through leaves out
    // unchanged. An empty array is accepted and empties the list, after which usable() is false.
    std::vector<string> words;
    for (Element *item : *items) {
        if (!item || item->type() != ZQ_TYPE_STRING) return false;
        string w;
        words.push_back(item->to_string(w));
    }
    out = std::move(words);
    return true;
}
}  // namespace

int ZqMClusterUsage::encode(ZqStream &s) {
    return route_variable(s, static_cast<ZQ_Specification>(ConfigSpec::USAGE_INBOUND)) &&
           route_variable(s, static_cast<ZQ_Specification>(ConfigSpec::USAGE_OUTBOUND));
}

Element *ZqMClusterUsage::fetch(ZQ_Specification spec) {
    if (spec == ConfigSpec::USAGE_INBOUND) return listElement(inbound_);
    if (spec == ConfigSpec::USAGE_OUTBOUND) return listElement(outbound_);
    return nullptr;
}

int ZqMClusterUsage::insert(ZQ_Specification spec, Element *v) {
    ElementHolder value(v);
    if (spec == ConfigSpec::USAGE_INBOUND) return readList(v, inbound_);
    if (spec == ConfigSpec::USAGE_OUTBOUND) return readList(v, outbound_);
    return 1;
}
