// ZqMachineStanza: a machine stanza with what it inherits from its machine
// group and the defaults resolved, and the adapter stanzas it names. The
// configuration keeps one per machine of the cluster; the process's machine
// objects (Machine::add_machine) are made from them.
#pragma once

#include "runtime/config/ConfigContext.h"
#include "runtime/config/ConfigTypes.h"
#include "runtime/config/ZqAdapter.h"
#include "runtime/model/ZqResource.h"

class ZqMachineStanza : public ConfigContext {
public:
    explicit ZqMachineStanza(const string &name = string()) : ConfigContext(name) {}
    ~ZqMachineStanza() override;

    int sub_type() const override { return ConfigType::MACHINE_STANZA; }
    const char *type_name() const override { return "ZqMachineStanza"; }
    unsigned keywordScopes() const override { return Scope::M; }

    const string &machineGroup() const { return stringValue(Kw::MACHINE_GROUP); }
    const string &region() const { return stringValue(Kw::REGION); }
    const std::vector<string> &aliases() const { return listValue(Kw::ALIAS); }
    // The address the machine's daemons listen on and are reached at; empty
    // for the address its name resolves to.
    const string &address() const { return stringValue(Kw::ADDRESS); }
    bool scheddRunsHere() const { return boolValue(Kw::SCHEDD_RUNS_HERE); }
    bool startdRunsHere() const { return boolValue(Kw::STARTD_RUNS_HERE); }
    bool xRunsHere() const { return boolValue(Kw::X_RUNS_HERE); }
    bool submitOnly() const { return boolValue(Kw::SUBMIT_ONLY); }
    int maxStarters() const { return static_cast<int>(intValue(Kw::MAX_STARTERS)); }
    int dstgMaxStarters() const { return static_cast<int>(intValue(Kw::DSTG_MAX_STARTERS)); }
    int prestartedStarters() const { return static_cast<int>(intValue(Kw::PRESTARTED_STARTERS)); }
    double speed() const { return floatValue(Kw::SPEED); }
    bool resourceEnforcement() const { return boolValue(Kw::RESOURCE_ENFORCEMENT); }

    // The consumable resources the stanza's "resources" words offer, each
    // a new resource the caller owns: name(count), or name(size) for the
    // memory resources (a bare number is megabytes, the amount megabytes),
    // ConsumableCpus(ALL) with the ALL mark. Words of another form are
    // appended to rejected and left out.
    std::vector<ZqResource *> consumableResources(std::vector<string> &rejected) const;

    // The machine's adapters, in the order adapter_stanzas names them.
    const std::vector<ZqAdapter *> &adapters() const { return adapters_; }
    // Takes a reference on the adapter.
    void addAdapter(ZqAdapter *adapter);

    // A machine stanza answers to its name and its aliases (any case).
    bool answersTo(const string &host) const;

    Element *fetch(ZQ_Specification spec) override;

protected:
    int insertValue(ZQ_Specification spec, Element *v) override;
    int encodeParts(ZqStream &s) override;

private:
    std::vector<ZqAdapter *> adapters_;
};
