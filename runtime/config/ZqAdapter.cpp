/*
 * Stores an adapter's kind only as its adapter_type word and derives the type code and type name
 * from that word through one table. The constructor writes the word for a code, sub_type reads it
 * back, and insertValue reports failure when an insertion changes the kind.
 */
#include "runtime/config/ZqAdapter.h"

namespace {
struct Kind {
    const char *word;
    int code;
    const char *typeName;
};
const Kind kKinds[] = {
    {"ethernet", ConfigType::ADAPTER, "ZqAdapter"},
    {"switch", ConfigType::SWITCH_ADAPTER, "ZqSwitchAdapter"},
    {"switch_interface", ConfigType::SWITCH_INTERFACE_ADAPTER, "ZqSwitchInterfaceAdapter"},
    {"aggregate", ConfigType::AGGREGATE_ADAPTER, "ZqAggregateAdapter"},
    {"ib_switch", ConfigType::IB_SWITCH_ADAPTER, "ZqIbSwitchAdapter"},
    {"ib_hca", ConfigType::IB_HCA_ADAPTER, "ZqIbHcaAdapter"},
};

// An unknown code falls back to the first row, so ethernet must stay first. kindOf, in contrast,
// answers 0 for an unknown word.
const Kind &kindByCode(int code) {
    for (const Kind &k : kKinds)
        if (k.code == code) return k;
    return kKinds[0];
}
}  // namespace

ZqAdapter::ZqAdapter(int kind, const string &name) : ConfigContext(name) {
    ConfigValue word(ValueKind::Choice);
    word.setText(kindByCode(kind).word);
    setValue(Kw::ADAPTER_TYPE, word);
}

int ZqAdapter::kindOf(const string &word) {
    for (const Kind &k : kKinds)
        if (word.caseCompare(k.word) == 0) return k.code;
    return 0;
}

bool ZqAdapter::isAdapterType(int type) {
    for (const Kind &k : kKinds)
        if (k.code == type) return true;
    return false;
}

int ZqAdapter::sub_type() const {
    return kindOf(stringValue(Kw::ADAPTER_TYPE));
}

const char *ZqAdapter::type_name() const {
    return kindByCode(sub_type()).typeName;
}

// An aggregate adapter is not a switch adapter: code 95 matches only itself, the general adapter
// code and the context code.
bool ZqAdapter::isKindOf(int type) const {
    const int own = sub_type();
    if (type == own || type == ZQ_TYPE_CONTEXT || type == ConfigType::ADAPTER) return true;
    return type == ConfigType::SWITCH_ADAPTER &&
           (own == ConfigType::SWITCH_INTERFACE_ADAPTER || own == ConfigType::IB_SWITCH_ADAPTER ||
            own == ConfigType::IB_HCA_ADAPTER);
}

const string &ZqAdapter::adapterName() const {
    return isSet(Kw::ADAPTER_NAME) ? stringValue(Kw::ADAPTER_NAME) : name();
}

int ZqAdapter::insertValue(ZQ_Specification spec, Element *v) {
    const int kindBefore = sub_type();
    if (!ConfigContext::insertValue(spec, v)) return 0;
    // The kind was fixed by the type code the object was read under.
    return sub_type() == kindBefore;
}
