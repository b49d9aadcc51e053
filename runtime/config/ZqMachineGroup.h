// ZqMachineGroup: a machine group stanza and the machine stanzas that
// belong to it. Its values are the machine keywords its machines inherit
// where they set none themselves.
#pragma once

#include "runtime/config/ConfigContext.h"
#include "runtime/config/ConfigTypes.h"
#include "runtime/config/ZqMachineStanza.h"

class ZqMachineGroup : public ConfigContext {
public:
    // The group of the machines whose stanza names no machine group.
    static constexpr const char *kImplicitGroup = "zq_default_group";

    explicit ZqMachineGroup(const string &name = string()) : ConfigContext(name) {}
    ~ZqMachineGroup() override;

    int sub_type() const override { return ConfigType::MACHINE_GROUP; }
    const char *type_name() const override { return "ZqMachineGroup"; }
    unsigned keywordScopes() const override { return Scope::MG; }

    const std::vector<ZqMachineStanza *> &machines() const { return machines_; }
    // Takes a reference on the machine stanza.
    void addMachine(ZqMachineStanza *machine);

    Element *fetch(ZQ_Specification spec) override;

protected:
    int insertValue(ZQ_Specification spec, Element *v) override;
    int encodeParts(ZqStream &s) override;

private:
    std::vector<ZqMachineStanza *> machines_;
};
