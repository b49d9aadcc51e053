// The heartbeat state of an interface or a whole machine, and the machine
// field that carries the states of a machine's interfaces in the machine
// encoding from the region manager to the managers. Header-only: the
// resource manager reads the field the region manager writes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "runtime/model/Context.h"
#include "runtime/model/Element.h"
#include "runtime/model/FieldValue.h"

enum HeartbeatStatus_t : int32_t { HB_UNKNOWN = 0, HB_UP = 1, HB_DOWN = 2, HB_REGION_DOWN = 3 };

inline const char *heartbeatStatusName(int state) {
    switch (state) {
        case HB_UP: return "HB_UP";
        case HB_DOWN: return "HB_DOWN";
        case HB_REGION_DOWN: return "HB_REGION_DOWN";
        default: return "HB_UNKNOWN";
    }
}

namespace AdapterHeartbeatField {
// A machine field unknown to readers that do not look for it (they read
// and drop it): the list of "<IPv4 address> <state>" texts.
inline constexpr ZQ_Specification kCode = ZQ_Specification(25190);

using States = std::map<std::string, int>;

inline Element *toElement(const States &states) {
    std::vector<Element *> items;
    items.reserve(states.size());
    for (const auto &[address, state] : states)
        items.push_back(Element::allocate_string(string((address + " " + std::to_string(state)).c_str())));
    return Element::allocate_array(std::move(items));
}

// The states an element carries; entries that are not an address and a
// state of 0 to 3 are left out. False for an element that is no list.
inline bool fromElement(const Element &e, States &out) {
    std::vector<string> texts;
    if (!readFieldValue(e, texts)) return false;
    out.clear();
    for (const string &text : texts) {
        const std::string t = text.c_str();
        const size_t blank = t.find(' ');
        if (blank == std::string::npos || blank == 0 || blank + 2 != t.size()) continue;
        const char digit = t[blank + 1];
        if (digit < '0' || digit > '3') continue;
        out[t.substr(0, blank)] = digit - '0';
    }
    return true;
}
}  // namespace AdapterHeartbeatField
