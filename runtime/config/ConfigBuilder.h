// ConfigBuilder: turns what the files say into the configuration's objects.
// First the keywords of the configuration files become the values of this
// cluster; then the stanzas of the administration file become the stanza
// objects, each with the values it inherits resolved:
//
//   a stanza's own values, then those of the stanzas it inherits from
//   (inherit = ...), then those of the "default" stanza of its type;
//   for a machine, after its own chain, the chain of its machine group,
//   then the "default" machine stanza, the "default" machine group, and
//   for the keywords that are cluster values too, this cluster's value.
//
// Keyword mistakes are reported and the inherited or default value used;
// structural mistakes (an unknown stanza type, a duplicate stanza, an
// inherit cycle, a reference to a stanza that does not exist, no machine
// stanza at all) refuse the configuration.
#pragma once

#include <map>
#include <vector>

#include "runtime/config/AdminFile.h"
#include "runtime/config/ConfigFiles.h"
#include "runtime/config/ConfigValue.h"

class ZqConfig;
class ConfigContext;
class ZqMachineStanza;

class ConfigBuilder {
public:
    ConfigBuilder(ZqConfig &config, ConfigReport &report) : config_(config), report_(report) {}

    // Makes this cluster from the files' keywords (a value that cannot be
    // read is reported and left at its default).
    void takeFileValues(const FileKeywords &files);
    // Makes the stanza objects; false when refused.
    bool takeStanzas(const std::vector<StanzaRecord> &stanzas);

    struct Kind {
        const char *word;
        int code;
        unsigned scope;
    };

private:
    struct Parsed {
        const StanzaRecord *record = nullptr;
        const Kind *kind = nullptr;
        std::map<Kw, ConfigValue> values;
        bool isDefault() const;
    };
    using Sources = std::vector<const Parsed *>;

    bool classify(const std::vector<StanzaRecord> &stanzas);
    void parseEntries(Parsed &p);
    bool checkChains();
    // The stanza's own chain through its inherit names (without the
    // default); false when it is broken (reported by checkChains).
    bool chainOf(const Parsed &p, Sources &out) const;
    const Parsed *find(int code, const string &name) const;
    const Parsed *defaultOf(int code) const;
    // Gives object every value of its scopes from the first source that
    // has it (and, with fileFallback, this cluster's value).
    void resolve(ConfigContext &object, const Sources &sources, bool fileFallback) const;
    Sources withDefault(const Parsed &p) const;

    void buildSimple(int code);
    void buildRegions();
    void buildAdapters();
    void buildMachineGroups();
    bool buildMachines();
    bool buildMultiCluster();
    bool checkReferences();
    // Refuses a reference to a stanza that does not exist; answers false.
    bool refuseUnknown(const Parsed &p, const char *keyword, const string &name, const char *what);
    // Refuses every host without a machine stanza; false when there was one.
    bool requireMachines(const std::vector<string> &hosts, const string &file, int line,
                         const string &what);

    ZqConfig &config_;
    ConfigReport &report_;
    const FileKeywords *files_ = nullptr;
    std::map<int, std::map<string, Parsed>> byType_;
};
