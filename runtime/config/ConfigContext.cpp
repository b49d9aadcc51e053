/*
 * Keeps the values a configuration object was given in a sparse map and carries them to and from
 * tagged elements. Values enter through setValue, already parsed, or through insert, as elements,
 * and both test the keyword's scopes against keywordScopes() before storing. Reads fall back to
 * the keyword's default, so fetch answers even for a keyword that was never set, while encode
 * sends just the entries in the map. The configuration count is separate state under its own lock.
 */
#include "runtime/config/ConfigContext.h"

#include "runtime/base/Log.h"
#include "runtime/config/ConfigTypes.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/stream/ZqStream.h"

namespace {
const char *const kCountLock = "config_count_lock";
}

ConfigContext::ConfigContext(const string &name) : name_(name) {}

ConfigContext::~ConfigContext() = default;

const ConfigValue &ConfigContext::value(Kw id) const {
    auto it = values_.find(static_cast<int>(id));
    return it == values_.end() ? defaultValue(id) : it->second;
}

bool ConfigContext::setValue(Kw id, const ConfigValue &v) {
    const KeywordDef &def = Keywords::def(id);
    // A value of another kind is turned down too, because intValue, listValue and the other typed
    // readers do not look at the kind of what they read.
    if (!(def.scopes & keywordScopes()) || v.kind() != def.kind) return false;
    values_[static_cast<int>(id)] = v;
    return true;
}

std::vector<Kw> ConfigContext::setKeywords() const {
    std::vector<Kw> out;
    for (const auto &entry : values_) out.push_back(static_cast<Kw>(entry.first));
    return out;
}

void ConfigContext::setConfigCount(int count) {
    static const char *const fn = "void ConfigContext::setConfigCount(int)";
    dprintfx(D::LOCKS,
             "LOCK: (%s) Attempting to lock %s for write.  Current state is %s, %d shared locks\n",
             fn, kCountLock, configCountLock_.state(), configCountLock_.sharedCount());
    configCountLock_.p();
    configCount_ = count;
    dprintfx(D::LOCKS, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", fn,
             kCountLock, configCountLock_.state(), configCountLock_.sharedCount());
    configCountLock_.v();
}

int ConfigContext::isCurrent() {
    static const char *const fn = "virtual bool_t ZqConfig::isCurrent()";
    dprintfx(D::LOCKS,
             "LOCK: (%s) Attempting to lock %s for read.  Current state is %s, %d shared locks\n",
             fn, kCountLock, configCountLock_.state(), configCountLock_.sharedCount());
    configCountLock_.pr();
    dprintfx(D::LOCKS, "%s : Got %s read lock.  state = %s, %d shared locks\n", fn, kCountLock,
             configCountLock_.state(), configCountLock_.sharedCount());
    // The test is equality: an object given count 4 is current while the global count is 4 and
    // stops being so when that becomes 5, without the object being touched.
    int current = configCount_ == ZqConfig::global_config_count.load();
    dprintfx(D::LOCKS, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", fn,
             kCountLock, configCountLock_.state(), configCountLock_.sharedCount());
    configCountLock_.v();
    return current;
}

int ConfigContext::encode(ZqStream &s) {
    if (!route_variable(s, static_cast<ZQ_Specification>(ConfigSpec::STANZA_NAME))) return 0;
    for (const auto &entry : values_) {
        const KeywordDef &def = Keywords::at(entry.first);
        if (!route_variable(s, static_cast<ZQ_Specification>(def.spec))) return 0;
    }
    return encodeParts(s);
}

Element *ConfigContext::fetch(ZQ_Specification spec) {
    if (spec == ConfigSpec::STANZA_NAME) return Element::allocate_string(name_);
    const KeywordDef *def = Keywords::bySpec(spec);
    if (!def || !(def->scopes & keywordScopes())) return nullptr;
    return value(def->id).toElement(def->id);
}

int ConfigContext::insert(ZQ_Specification spec, Element *v) {
    int rc = insertValue(spec, v);
    // v is given up on failure as well, so the caller must not use it after insert, whatever the
    // answer.
    if (v) v->deallocate();
    return rc;
}

int ConfigContext::insertValue(ZQ_Specification spec, Element *v) {
    if (!v) return 0;
    if (spec == ConfigSpec::STANZA_NAME) {
        if (v->type() != ZQ_TYPE_STRING) return 0;
        v->to_string(name_);
        return 1;
    }
    const KeywordDef *def = Keywords::bySpec(spec);
    // A code this build does not know comes from a newer peer: skipped.
    if (!def) return 1;
    if (!(def->scopes & keywordScopes())) return 0;
    ConfigValue value;
    if (!value.fromElement(*def, v)) return 0;
    values_[static_cast<int>(def->id)] = std::move(value);
    return 1;
}

bool ConfigContext::takeContexts(Element *v, bool (*accept)(int subType),
                                 std::vector<ConfigContext *> &out, const char *label) {
    std::vector<Element *> *items = nullptr;
    if (!v || v->type() != ZQ_TYPE_ARRAY || !v->to_vector(items)) return false;
    // All items are checked before the first reference is taken, so a bad item late in the array
    // leaves nothing to give back.
    for (Element *item : *items)
        if (!item || item->type() != ZQ_TYPE_CONTEXT || !accept(item->sub_type())) return false;
    for (Element *item : *items) {
        // The cast is unchecked, so accept must answer true only for type codes of classes derived
        // from ConfigContext.
        auto *c = static_cast<ConfigContext *>(item);
        // insert deallocates the array once insertValue returns; this reference keeps the item
        // alive in out until releaseAll drops it.
        c->get_ref(label);
        out.push_back(c);
    }
    return true;
}

Element *ConfigContext::contextArray(const std::vector<ConfigContext *> &items) {
    return Element::allocate_array(std::vector<Element *>(items.begin(), items.end()));
}
