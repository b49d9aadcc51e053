#include "runtime/config/ZqMachineStanza.h"

namespace {
const char *const kAdapterRef = "ZqMachineStanza adapter list";
}

ZqMachineStanza::~ZqMachineStanza() {
    releaseAll(adapters_, kAdapterRef);
}

void ZqMachineStanza::addAdapter(ZqAdapter *adapter) {
    adapter->get_ref(kAdapterRef);
    adapters_.push_back(adapter);
}

bool ZqMachineStanza::answersTo(const string &host) const {
    if (name().caseCompare(host) == 0) return true;
    for (const string &alias : aliases())
        if (alias.caseCompare(host) == 0) return true;
    return false;
}

Element *ZqMachineStanza::fetch(ZQ_Specification spec) {
    if (spec == ConfigSpec::MACHINE_ADAPTERS)
        return contextArray(std::vector<ConfigContext *>(adapters_.begin(), adapters_.end()));
    return ConfigContext::fetch(spec);
}

int ZqMachineStanza::encodeParts(ZqStream &s) {
    return route_variable(s, static_cast<ZQ_Specification>(ConfigSpec::MACHINE_ADAPTERS));
}

int ZqMachineStanza::insertValue(ZQ_Specification spec, Element *v) {
    if (spec != ConfigSpec::MACHINE_ADAPTERS) return ConfigContext::insertValue(spec, v);
    std::vector<ConfigContext *> taken;
    if (!takeContexts(v, &ZqAdapter::isAdapterType, taken, kAdapterRef)) return 0;
    releaseAll(adapters_, kAdapterRef);
    for (ConfigContext *c : taken) adapters_.push_back(static_cast<ZqAdapter *>(c));
    return 1;
}
