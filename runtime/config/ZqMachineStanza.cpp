/*
 * Keeps a machine's adapters by counted reference, routes them as one array field, matches host
 * names and turns the "resources" words into resource objects. consumableResources splits each
 * word at its parenthesis and leaves the amount to parseResourceAmount. A bad word goes to the
 * rejected list without stopping the rest.
 */
#include "runtime/config/ZqMachineStanza.h"

#include <string_view>

#include "runtime/config/ConfigValue.h"

namespace {
const char *const kAdapterRef = "ZqMachineStanza adapter list";

bool isMemoryResource(std::string_view name) {
    return name == "ConsumableMemory" || name == "ConsumableVirtualMemory" ||
           name == "ConsumableLargePageMemory";
}

// The amount of name(amount): a count, or megabytes of a memory resource.
bool parseResourceAmount(std::string_view name, std::string_view text, int64_t &amount) {
    const bool memory = isMemoryResource(name);
    const bool bare =
        !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    // Works on a copy of the keyword's definition, so changing its kind and range here does not
    // affect the keyword itself.
    KeywordDef def = Keywords::def(Kw::RESOURCES);
    def.kind = memory && !bare ? ValueKind::Size : ValueKind::Int64;
    def.min = 0;
    def.max = INT64_MAX;
    ConfigValue value;
    string why;
    if (!parseValue(def, text, value, why)) return false;
    // A size is parsed to bytes and shifted down to whole megabytes, dropping the remainder:
    // 3145728 bytes give 3, and 1048575 bytes give 0. A bare number is already in megabytes and
    // must not be shifted, so "512" stays 512.
    amount = memory && !bare ? value.number() >> 20 : value.number();
    return true;
}
}  // namespace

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
    // Runs after takeContexts has succeeded, so a refused array keeps the present adapters.
    releaseAll(adapters_, kAdapterRef);
    for (ConfigContext *c : taken) adapters_.push_back(static_cast<ZqAdapter *>(c));
    return 1;
}

std::vector<ZqResource *> ZqMachineStanza::consumableResources(
    std::vector<string> &rejected) const {
    std::vector<ZqResource *> out;
    for (const string &word : listValue(Kw::RESOURCES)) {
        std::string_view w(word.c_str());
        size_t open = w.find('(');
        std::string_view name = w.substr(0, open);
        // The npos test comes first so that back() is not called on an empty word. A word such as
        // "(5)" fails because it has no name.
        bool ok = open != std::string_view::npos && open > 0 && w.back() == ')';
        // The 2 stands for the two parentheses. "ConsumableMemory(512)" has 21 characters with the
        // opening one at 16, so 3 characters are taken from position 17: "512".
        std::string_view amountText = ok ? w.substr(open + 1, w.size() - open - 2) : "";
        int64_t amount = 0;
        // ALL is recognised for ConsumableCpus alone and in this exact spelling. It skips the
        // number parser, so the amount stays 0 and the flag carries the meaning.
        bool all = ok && name == "ConsumableCpus" && amountText == "ALL";
        if (!ok || (!all && !parseResourceAmount(name, amountText, amount))) {
            rejected.push_back(word);
            continue;
        }
        // The view does not end in a null character where the name ends, so the name is copied
        // into a std::string before c_str() is used.
        auto *r = new ZqResource(string(std::string(name).c_str()), amount);
        if (all) r->flags |= ZqResource::ALL;
        out.push_back(r);
    }
    return out;
}
