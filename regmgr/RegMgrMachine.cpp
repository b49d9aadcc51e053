/*
 * Adds the stored interface heartbeat states to the base machine's encoding, and only once that
 * encoding has succeeded.
 */
#include "regmgr/RegMgrMachine.h"

int RegMgrMachine::encode(ZqStream &s) {
    return ZqMachine::encode(s) && route_variable(s, AdapterHeartbeatField::kCode);
}

Element *RegMgrMachine::fetch(ZQ_Specification spec) {
    if (spec == AdapterHeartbeatField::kCode) return AdapterHeartbeatField::toElement(states_);
    return ZqMachine::fetch(spec);
}
