/*
 * Builds the objects of a ZqConfig from file keywords and stanza records, reporting problems as
 * warnings or refusals. takeFileValues() must run first, since it sets files_ and the cluster
 * object that later steps read. takeStanzas() then sorts the records by type into byType_, parses
 * their values, checks the inherit chains and creates the objects. Values flow through lists of
 * sources ordered from nearest to farthest, made by chainOf() and withDefault(), and resolve()
 * gives the object the first value found for a keyword.
 */
#include "runtime/config/ConfigBuilder.h"

#include <set>

#include "runtime/config/ConfigTypes.h"
#include "runtime/config/ZqAdapter.h"
#include "runtime/config/ZqClass.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/config/ZqGroup.h"
#include "runtime/config/ZqUser.h"

namespace {
// Ties the word after "type =" to the code that keys byType_ and to the scope bit that says which
// keywords the stanza may hold. The order is also that of the list of types in the message for an
// unknown one.
const ConfigBuilder::Kind kKinds[] = {
    {"class", ConfigType::CLASS, Scope::C},
    {"user", ConfigType::USER, Scope::U},
    {"group", ConfigType::GROUP, Scope::G},
    {"machine", ConfigType::MACHINE_STANZA, Scope::M},
    {"machine_group", ConfigType::MACHINE_GROUP, Scope::MG},
    {"adapter", ConfigType::ADAPTER, Scope::A},
    {"region", ConfigType::REGION, Scope::R},
    {"cluster", ConfigType::CLUSTER, Scope::CL},
    {"multicluster", ConfigType::MCLUSTER, Scope::MC},
};

const char *const kDefault = "default";
const char *const kBuildRef = "ConfigBuilder";

const ConfigBuilder::Kind *kindOfWord(const string &word) {
    for (const ConfigBuilder::Kind &k : kKinds)
        if (word.caseCompare(k.word) == 0) return &k;
    return nullptr;
}

string kindWords() {
    string out;
    for (const ConfigBuilder::Kind &k : kKinds) {
        if (!out.empty()) out += ", ";
        out += k.word;
    }
    return out;
}

string shownDefault(const KeywordDef &def) {
    return *def.defaultText ? string::format("\"%s\"", def.defaultText) : string("(empty)");
}

// The last branch stands for ConfigType::CLUSTER, the one other code that takeStanzas() passes to
// buildSimple(); a further type handled there needs its own case here.
ConfigContext *makeSimple(int code, const string &name) {
    switch (code) {
        case ConfigType::CLASS:
            return new ZqClass(name);
        case ConfigType::USER:
            return new ZqUser(name);
        case ConfigType::GROUP:
            return new ZqGroup(name);
        default:
            return new ZqCluster(name);
    }
}
}  // namespace

bool ConfigBuilder::Parsed::isDefault() const {
    return record->name == kDefault;
}

// Puts the files' values on the cluster object of this configuration. files_ is only borrowed, and
// parseEntries() and checkReferences() still use it, so the keywords must outlive those calls.
void ConfigBuilder::takeFileValues(const FileKeywords &files) {
    files_ = &files;
    auto *cluster = new ZqCluster(ZqCluster::kThisCluster);
    for (const auto &entry : files.byKeyword) {
        const KeywordAssignment &a = entry.second;
        string expanded, why;
        ConfigValue v;
        if (!expandReferences(files, a.text, expanded, why) ||
            !parseValue(*a.def, expanded, v, why)) {
            report_.warn(a.file, a.line, a.def->name,
                         string(a.def->name) + ": " + why + "; the default " +
                             shownDefault(*a.def) + " is used");
            continue;
        }
        cluster->setValue(entry.first, v);
    }
    config_.clusters_.insert(cluster);
    config_.cluster_ = cluster;
}

// The order follows from what each step looks up. Chains are checked before building, because
// withDefault() does not look at chainOf()'s result. Adapters and machine groups come before
// machines, which fetch them from their trees. Machines come before buildMultiCluster() and
// checkReferences(), which look hosts up with findMachine().
bool ConfigBuilder::takeStanzas(const std::vector<StanzaRecord> &stanzas) {
    if (!classify(stanzas)) return false;
    for (auto &type : byType_)
        for (auto &entry : type.second) parseEntries(entry.second);
    if (!checkChains()) return false;
    for (int code : {ConfigType::CLASS, ConfigType::USER, ConfigType::GROUP, ConfigType::CLUSTER})
        buildSimple(code);
    buildRegions();
    buildAdapters();
    buildMachineGroups();
    if (!buildMachines()) return false;
    // Both report what they find, so that one reading shows every problem.
    const bool multicluster = buildMultiCluster();
    const bool references = checkReferences();
    return multicluster && references;
}

// Files each record under its type and name. The list is gone through to its end even after a
// refusal, so that the user sees the bad stanzas together. Parsed keeps a pointer into stanzas, so
// the vector must stay alive and unchanged while byType_ is in use.
bool ConfigBuilder::classify(const std::vector<StanzaRecord> &stanzas) {
    bool ok = true;
    for (const StanzaRecord &r : stanzas) {
        const Kind *kind = kindOfWord(r.typeWord);
        if (!kind) {
            report_.refuse(r.file, r.line,
                           "stanza " + r.name + " has the unknown type \"" + r.typeWord +
                               "\"; the types are " + kindWords());
            ok = false;
            continue;
        }
        // Objects with these names are made without a stanza, the cluster in takeFileValues() and
        // the group in buildMachines(), so a stanza of the same name would clash with them.
        if ((kind->code == ConfigType::CLUSTER && r.name == ZqCluster::kThisCluster) ||
            (kind->code == ConfigType::MACHINE_GROUP && r.name == ZqMachineGroup::kImplicitGroup)) {
            report_.refuse(r.file, r.line,
                           "the name " + r.name + " is reserved for a " + kind->word +
                               " the configuration makes itself");
            ok = false;
            continue;
        }
        auto &named = byType_[kind->code];
        auto found = named.find(r.name);
        if (found != named.end()) {
            report_.refuse(r.file, r.line,
                           string::format("%s stanza %s is defined twice (first at line %d)",
                                          kind->word, r.name.c_str(), found->second.record->line));
            ok = false;
            continue;
        }
        Parsed &p = named[r.name];
        p.record = &r;
        p.kind = kind;
    }
    return ok;
}

// Fills values with the entries that can be used. A problem here costs one keyword and a warning,
// not the stanza, and resolve() then finds the keyword in a farther source or nowhere.
void ConfigBuilder::parseEntries(Parsed &p) {
    const StanzaRecord &r = *p.record;
    std::set<Kw> seen;
    for (const StanzaEntry &e : r.entries) {
        const string lead = string(p.kind->word) + " stanza " + r.name + ": ";
        const KeywordDef *def = Keywords::byName(e.keyword);
        if (!def) {
            const KeywordDef *near = Keywords::closest(e.keyword, p.kind->scope);
            report_.warn(r.file, e.line, e.keyword,
                         lead + "unknown keyword " + e.keyword +
                             (near ? string::format(" (did you mean %s?)", near->name) : string()) +
                             "; ignored");
            continue;
        }
        // Scopes are bits, and the stanza's bit must be among the keyword's: a keyword with the
        // scopes C | U is accepted in a class stanza and ignored in a machine stanza.
        if (!(def->scopes & p.kind->scope)) {
            report_.warn(r.file, e.line, e.keyword,
                         lead + "keyword " + def->name + " does not belong in a " + p.kind->word +
                             " stanza; ignored");
            continue;
        }
        if (!seen.insert(def->id).second)
            report_.warn(
                r.file, e.line, e.keyword,
                lead + "keyword " + def->name + " is given twice; the later value is used");
        string expanded, why;
        ConfigValue v;
        if (!expandReferences(*files_, e.text, expanded, why) ||
            !parseValue(*def, expanded, v, why)) {
            report_.warn(
                r.file, e.line, e.keyword,
                lead + def->name + ": " + why + "; the inherited or default value is used");
            // Needed when the keyword came twice: with a good value first and a bad one later, the
            // earlier must not stay in force.
            p.values.erase(def->id);
            continue;
        }
        p.values[def->id] = v;
    }
}

const ConfigBuilder::Parsed *ConfigBuilder::find(int code, const string &name) const {
    auto type = byType_.find(code);
    if (type == byType_.end()) return nullptr;
    auto it = type->second.find(name);
    return it == type->second.end() ? nullptr : &it->second;
}

const ConfigBuilder::Parsed *ConfigBuilder::defaultOf(int code) const {
    return find(code, kDefault);
}

// Appends p and its ancestors to out, nearest first, without clearing out; buildMachines() uses
// that to put a group's chain behind a machine's. If a inherits b and b inherits c, starting at a
// gives a, b, c. False means a missing parent or a loop, which checkChains() refuses before the
// builders run.
bool ConfigBuilder::chainOf(const Parsed &p, Sources &out) const {
    std::set<string> visited{p.record->name};
    const Parsed *cur = &p;
    out.push_back(cur);
    while (!cur->record->inherit.empty()) {
        const Parsed *next = find(p.kind->code, cur->record->inherit);
        if (!next || !visited.insert(next->record->name).second) return false;
        if (next->isDefault()) break;  // the default comes last anyway
        out.push_back(next);
        cur = next;
    }
    return true;
}

bool ConfigBuilder::checkChains() {
    bool ok = true;
    std::set<const Parsed *> inCycle;
    for (auto &type : byType_) {
        for (auto &entry : type.second) {
            const Parsed &p = entry.second;
            const StanzaRecord &r = *p.record;
            if (r.inherit.empty() || inCycle.count(&p)) continue;
            if (p.isDefault()) {
                report_.refuse(r.file, r.inheritLine,
                               string("the default ") + p.kind->word +
                                   " stanza cannot inherit from another stanza");
                ok = false;
                continue;
            }
            std::vector<const Parsed *> path{&p};
            const Parsed *cur = &p;
            while (!cur->record->inherit.empty()) {
                const Parsed *next = find(p.kind->code, cur->record->inherit);
                if (!next) {
                    report_.refuse(cur->record->file, cur->record->inheritLine,
                                   string(p.kind->word) + " stanza " + cur->record->name +
                                       " inherits from " + cur->record->inherit + ", which is no " +
                                       p.kind->word + " stanza");
                    ok = false;
                    break;
                }
                bool loops = false;
                for (const Parsed *seen : path) loops = loops || seen == next;
                if (loops) {
                    string trail;
                    bool on = false;
                    // Only the part from the repeated stanza on is the loop. With a -> b -> c -> b
                    // the path is a, b, c and next is b, so the message ends in "b -> c -> b", and
                    // b and c go into inCycle to be skipped if their own turn comes later.
                    for (const Parsed *q : path) {
                        on = on || q == next;
                        if (!on) continue;
                        trail += q->record->name + " -> ";
                        inCycle.insert(q);
                    }
                    report_.refuse(next->record->file, next->record->inheritLine,
                                   string(p.kind->word) + " stanza " + next->record->name +
                                       " inherits from itself: " + trail + next->record->name);
                    ok = false;
                    break;
                }
                if (next->isDefault()) break;
                path.push_back(next);
                cur = next;
            }
        }
    }
    return ok;
}

// The default stanza of the type comes last, as the weakest source. When p is that default, it is
// already in the list and is not added again.
ConfigBuilder::Sources ConfigBuilder::withDefault(const Parsed &p) const {
    Sources s;
    chainOf(p, s);
    const Parsed *d = defaultOf(p.kind->code);
    if (d && d != &p) s.push_back(d);
    return s;
}

// Goes through the whole keyword table and, for keywords of the object's scopes, sets the value of
// the first source that has one. With the sources node1, racks and default, a value given in racks
// and default but not in node1 comes from racks. A keyword found nowhere is not set.
void ConfigBuilder::resolve(ConfigContext &object, const Sources &sources,
                            bool fileFallback) const {
    const unsigned scope = object.keywordScopes();
    for (int i = 0; i < Keywords::count; ++i) {
        const KeywordDef &def = Keywords::at(i);
        if (!(def.scopes & scope)) continue;
        bool found = false;
        for (const Parsed *src : sources) {
            auto it = src->values.find(def.id);
            if (it == src->values.end()) continue;
            object.setValue(def.id, it->second);
            found = true;
            break;
        }
        // The last resort, asked for by buildMachines() only: a keyword that may also stand in the
        // configuration files, and is set on the cluster object, takes its value from there.
        if (!found && fileFallback && (def.scopes & Scope::F) && config_.cluster_->isSet(def.id))
            object.setValue(def.id, config_.cluster_->value(def.id));
    }
}

// Here the default stanza becomes an object like the rest, resolved from itself alone. Using [] on
// byType_ gives an empty collection when the type has no stanza.
void ConfigBuilder::buildSimple(int code) {
    StanzaTree *tree = config_.select_tree(code);
    for (auto &entry : byType_[code]) {
        ConfigContext *object = makeSimple(code, entry.first);
        resolve(*object, withDefault(entry.second), false);
        tree->insert(object);
    }
}

void ConfigBuilder::buildRegions() {
    for (auto &entry : byType_[ConfigType::REGION]) {
        if (entry.second.isDefault()) continue;
        auto *region = new ZqRegion(entry.first);
        resolve(*region, withDefault(entry.second), false);
        config_.regions_.insert(region);
        config_.cluster_->addRegion(region);
    }
}

void ConfigBuilder::buildAdapters() {
    for (auto &entry : byType_[ConfigType::ADAPTER]) {
        if (entry.second.isDefault()) continue;
        auto *adapter = new ZqAdapter(ConfigType::ADAPTER, entry.first);
        resolve(*adapter, withDefault(entry.second), false);
        config_.adapters_.insert(adapter);
    }
}

void ConfigBuilder::buildMachineGroups() {
    for (auto &entry : byType_[ConfigType::MACHINE_GROUP]) {
        auto *group = new ZqMachineGroup(entry.first);
        // The default group is resolved from its own values and kept in defaultMachineGroup_
        // instead of the tree, with a reference taken by hand.
        if (entry.second.isDefault()) {
            resolve(*group, Sources{&entry.second}, false);
            group->get_ref(kBuildRef);
            config_.defaultMachineGroup_ = group;
            continue;
        }
        resolve(*group, withDefault(entry.second), false);
        config_.machineGroups_.insert(group);
    }
}

bool ConfigBuilder::buildMachines() {
    const Parsed *defaultMachine = defaultOf(ConfigType::MACHINE_STANZA);
    const Parsed *defaultGroup = defaultOf(ConfigType::MACHINE_GROUP);
    std::set<string> adapterOwners;
    bool ok = true;
    for (auto &entry : byType_[ConfigType::MACHINE_STANZA]) {
        const Parsed &p = entry.second;
        if (p.isDefault()) continue;
        // The group's name must be known before the full list of sources can be made, so it is
        // looked up first in the machine's chain and the default machine alone.
        Sources own;
        chainOf(p, own);
        if (defaultMachine) own.push_back(defaultMachine);
        string groupName;
        for (const Parsed *src : own) {
            auto it = src->values.find(Kw::MACHINE_GROUP);
            if (it == src->values.end()) continue;
            // The first source that has the keyword decides, even with an empty value, which then
            // means no named group.
            groupName = it->second.text();
            break;
        }
        const Parsed *group =
            groupName.empty() ? nullptr : find(ConfigType::MACHINE_GROUP, groupName);
        // The default group is not put into machineGroups_, where the owner is looked up below, so
        // naming it is refused like an unknown one.
        if (!groupName.empty() && (!group || group->isDefault())) {
            ok = refuseUnknown(p, "machine_group", groupName, "machine_group");
            continue;
        }
        // From strongest to weakest: the machine's chain, its group's chain, the default machine,
        // the default group. A value in the group racks thus beats one in the default machine
        // stanza, and the files' values come after these four.
        Sources sources;
        chainOf(p, sources);
        if (group) chainOf(*group, sources);
        if (defaultMachine) sources.push_back(defaultMachine);
        if (defaultGroup) sources.push_back(defaultGroup);
        auto *machine = new ZqMachineStanza(entry.first);
        ContextRef hold(machine, kBuildRef);
        resolve(*machine, sources, true);

        for (const string &adapterName : machine->listValue(Kw::ADAPTER_STANZAS)) {
            auto *adapter = static_cast<ZqAdapter *>(config_.adapters_.find(adapterName));
            if (!adapter) {
                ok = refuseUnknown(p, "adapter_stanzas", adapterName, "adapter");
                continue;
            }
            if (!adapterOwners.insert(adapterName).second) {
                report_.refuse(p.record->file, p.record->line,
                               "machine stanza " + entry.first + ": adapter stanza " + adapterName +
                                   " already belongs to another machine");
                ok = false;
            } else {
                machine->addAdapter(adapter);
            }
            adapter->rel_ref("StanzaTree::find");
        }

        ZqMachineGroup *owner = nullptr;
        if (group) {
            owner = static_cast<ZqMachineGroup *>(config_.machineGroups_.find(groupName));
        } else {
            owner = static_cast<ZqMachineGroup *>(
                config_.machineGroups_.find(ZqMachineGroup::kImplicitGroup));
            if (!owner) {
                owner = new ZqMachineGroup(ZqMachineGroup::kImplicitGroup);
                // A new group takes a reference under the name used for find(), so that the one
                // rel_ref() below fits both ways of getting the owner.
                owner->get_ref("StanzaTree::find");
                if (defaultGroup) resolve(*owner, Sources{defaultGroup}, false);
                config_.machineGroups_.insert(owner);
            }
        }
        owner->addMachine(machine);
        owner->rel_ref("StanzaTree::find");
        config_.machines_.insert(machine);
    }
    return ok;
}

// Makes an entry for each cluster stanza but the default and hangs the remote ones on the local
// one. With neither cluster nor multicluster stanzas there is nothing to build and the result is
// true; a multicluster stanza alone is refused.
bool ConfigBuilder::buildMultiCluster() {
    std::vector<const Parsed *> clusters;
    for (auto &entry : byType_[ConfigType::CLUSTER])
        if (!entry.second.isDefault()) clusters.push_back(&entry.second);
    auto &multis = byType_[ConfigType::MCLUSTER];
    if (multis.size() > 1) {
        const Parsed &second = std::next(multis.begin())->second;
        report_.refuse(second.record->file, second.record->line,
                       "there can be only one multicluster stanza");
        return false;
    }
    const Parsed *multi = multis.empty() ? nullptr : &multis.begin()->second;
    if (clusters.empty()) {
        if (!multi) return true;
        report_.refuse(multi->record->file, multi->record->line,
                       "multicluster stanza " + multi->record->name +
                           ": a multicluster needs cluster stanzas");
        return false;
    }
    string main = multi ? multi->values.count(Kw::MAIN_SCALE_ACROSS_CLUSTER)
                              ? multi->values.at(Kw::MAIN_SCALE_ACROSS_CLUSTER).text()
                              : string()
                        : string();
    if (!main.empty() && !find(ConfigType::CLUSTER, main)) {
        report_.refuse(multi->record->file, multi->record->line,
                       "multicluster stanza " + multi->record->name +
                           ": main_scale_across_cluster names " + main +
                           ", which is no cluster stanza");
        return false;
    }
    std::vector<ZqMCluster *> entries;
    ZqMCluster *local = nullptr;
    int locals = 0;
    for (const Parsed *p : clusters) {
        auto *entry = new ZqMCluster(p->record->name);
        entry->get_ref(kBuildRef);
        resolve(*entry, withDefault(*p), false);
        // Runs after the cluster's own values are set, so a keyword given in both stanzas ends up
        // with the multicluster stanza's value.
        if (multi) resolve(*entry, Sources{multi}, false);
        if (!main.empty())
            entry->setFlags(p->record->name == main ? ZqMCluster::MAIN_SCALE_ACROSS
                                                    : ZqMCluster::RUNS_OTHER_MAIN);
        if (entry->isLocal()) {
            local = entry;
            ++locals;
        }
        entries.push_back(entry);
    }
    // local can be used only when exactly one entry claimed it: with none it is null, and with two
    // it is merely the last.
    bool ok = locals == 1;
    if (!ok) {
        report_.refuse(
            clusters.front()->record->file, 0,
            string::format("exactly one cluster stanza must say local = true; %d do", locals));
    } else {
        const Parsed *localStanza = find(ConfigType::CLUSTER, local->name());
        ok = requireMachines(local->inboundScheddHosts(), localStanza->record->file,
                             localStanza->record->line,
                             "cluster stanza " + local->name() + ": inbound_schedd_hosts");
        for (ZqMCluster *other : entries) {
            if (other == local) continue;
            const Parsed *stanza = find(ConfigType::CLUSTER, other->name());
            ok = requireMachines(other->outboundScheddHosts(), stanza->record->file,
                                 stanza->record->line,
                                 "cluster stanza " + other->name() + ": outbound_schedd_hosts") &&
                 ok;
            local->addRemote(other, new ZqMClusterUsage(other->inboundScheddHosts(),
                                                        other->outboundScheddHosts()));
        }
        config_.cluster_->setMCluster(local);
    }
    // Done after a refusal too, so that config_ gets hold of the entries made above.
    for (ZqMCluster *entry : entries) config_.mclusters_.push_back(entry);
    return ok;
}

bool ConfigBuilder::refuseUnknown(const Parsed &p, const char *keyword, const string &name,
                                  const char *what) {
    // Ends at the last line giving the keyword, as the later value is the one in use. at stays 0
    // when the value came from another stanza, and the line of this stanza's label is reported
    // instead.
    int at = 0;
    for (const StanzaEntry &e : p.record->entries)
        if (e.keyword.caseCompare(keyword) == 0) at = e.line;
    report_.refuse(p.record->file, at ? at : p.record->line,
                   string(p.kind->word) + " stanza " + p.record->name + ": " + keyword + " names " +
                       name + ", which is no " + what + " stanza");
    return false;
}

bool ConfigBuilder::requireMachines(const std::vector<string> &hosts, const string &file, int line,
                                    const string &what) {
    bool ok = true;
    for (const string &host : hosts) {
        ZqMachineStanza *m = config_.findMachine(host);
        if (m) {
            m->rel_ref("ZqConfig::findMachine");
            continue;
        }
        report_.refuse(file, line, what + " names " + host + ", which has no machine stanza");
        ok = false;
    }
    return ok;
}

bool ConfigBuilder::checkReferences() {
    bool ok = true;
    if (config_.machines_.size() == 0) {
        report_.refuse(config_.cluster_->stringValue(Kw::ADMIN_FILE), 0,
                       "there is no machine stanza; every machine of the cluster needs one");
        // Stops here, as without machines each host looked up below would add a refusal of its
        // own.
        return false;
    }
    for (auto &type : byType_) {
        for (auto &entry : type.second) {
            // Looks at the values written in each stanza, not the resolved ones, so a wrong name
            // is reported where it stands and not again for each stanza that inherits it.
            const Parsed &p = entry.second;
            auto region = p.values.find(Kw::REGION);
            // The check stands before "&& ok", so that it still runs and reports after an earlier
            // failure.
            if (region != p.values.end() && !region->second.text().empty() &&
                !find(ConfigType::REGION, region->second.text()))
                ok = refuseUnknown(p, "region", region->second.text(), "region") && ok;
            auto members = p.values.find(Kw::MEMBER_ADAPTERS);
            if (members != p.values.end())
                for (const string &m : members->second.list())
                    if (!find(ConfigType::ADAPTER, m) || m == kDefault)
                        ok = refuseUnknown(p, "member_adapters", m, "adapter") && ok;
            auto managers = p.values.find(Kw::REGION_MGR_LIST);
            if (managers != p.values.end())
                ok = requireMachines(managers->second.list(), p.record->file, p.record->line,
                                     "region stanza " + p.record->name + ": region_mgr_list") &&
                     ok;
            auto userClass = p.values.find(Kw::DEFAULT_CLASS);
            // The keyword's built-in default needs no stanza; other names do.
            if (userClass != p.values.end() &&
                userClass->second.text() != Keywords::def(Kw::DEFAULT_CLASS).defaultText &&
                !find(ConfigType::CLASS, userClass->second.text()))
                ok = refuseUnknown(p, "default_class", userClass->second.text(), "class") && ok;
            auto userGroup = p.values.find(Kw::DEFAULT_GROUP);
            if (userGroup != p.values.end() &&
                userGroup->second.text() != Keywords::def(Kw::DEFAULT_GROUP).defaultText &&
                !find(ConfigType::GROUP, userGroup->second.text()))
                ok = refuseUnknown(p, "default_group", userGroup->second.text(), "group") && ok;
        }
    }
    for (Kw list : {Kw::CENTRAL_MANAGER_LIST, Kw::RESOURCE_MGR_LIST}) {
        // Skipped when the files do not give the list; the assignment also supplies the file and
        // line for the message.
        const KeywordAssignment *a = files_->find(list);
        if (a)
            ok = requireMachines(config_.cluster_->listValue(list), a->file, a->line,
                                 Keywords::def(list).name) &&
                 ok;
    }
    return ok;
}
