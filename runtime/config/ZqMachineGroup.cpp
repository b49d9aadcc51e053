/*
 * Holds the machine stanzas of a group by counted reference and moves them over a stream as one
 * array field. Other fields go to ConfigContext. Each stanza in the list is held under
 * kMachineRef, which the destructor releases.
 */
#include "runtime/config/ZqMachineGroup.h"

namespace {
const char *const kMachineRef = "ZqMachineGroup machine list";

bool isMachineStanza(int type) {
    return type == ConfigType::MACHINE_STANZA;
}
}  // namespace

ZqMachineGroup::~ZqMachineGroup() {
    releaseAll(machines_, kMachineRef);
}

void ZqMachineGroup::addMachine(ZqMachineStanza *machine) {
    machine->get_ref(kMachineRef);
    machines_.push_back(machine);
}

Element *ZqMachineGroup::fetch(ZQ_Specification spec) {
    if (spec == ConfigSpec::MACHINE_GROUP_MACHINES)
        return contextArray(std::vector<ConfigContext *>(machines_.begin(), machines_.end()));
    return ConfigContext::fetch(spec);
}

int ZqMachineGroup::encodeParts(ZqStream &s) {
    return route_variable(s, static_cast<ZQ_Specification>(ConfigSpec::MACHINE_GROUP_MACHINES));
}

int ZqMachineGroup::insertValue(ZQ_Specification spec, Element *v) {
    if (spec != ConfigSpec::MACHINE_GROUP_MACHINES) return ConfigContext::insertValue(spec, v);
    std::vector<ConfigContext *> taken;
    if (!takeContexts(v, &isMachineStanza, taken, kMachineRef)) return 0;
    // The old list is released only after the whole new one was accepted, so a refused value
    // leaves the group intact.
    releaseAll(machines_, kMachineRef);
    // The isMachineStanza filter is what makes this downcast valid.
    for (ConfigContext *c : taken) machines_.push_back(static_cast<ZqMachineStanza *>(c));
    return 1;
}
