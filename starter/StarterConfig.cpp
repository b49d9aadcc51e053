/*
 * Lookups ask afresh whether a configuration is in force and, without one, answer with a default
 * instead of failing.
 */
#include "starter/StarterConfig.h"

#include "runtime/config/ConfigTypes.h"
#include "runtime/config/ConfigValue.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"

namespace StarterConfig {
ZqCluster *cluster() {
    return ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
}

string text(Kw keyword) {
    ZqCluster *c = cluster();
    return c ? c->stringValue(keyword) : defaultValue(keyword).text();
}

// Unlike text() and flag(), the default comes from the caller, not from the keyword's
// defaultValue().
int64_t number(Kw keyword, int64_t fallback) {
    ZqCluster *c = cluster();
    return c ? c->intValue(keyword) : fallback;
}

bool flag(Kw keyword) {
    ZqCluster *c = cluster();
    return c ? c->boolValue(keyword) : defaultValue(keyword).number() != 0;
}

// The empty list is static, so the returned reference stays valid without a configuration too.
const std::vector<string> &list(Kw keyword) {
    static const std::vector<string> none;
    ZqCluster *c = cluster();
    return c ? c->listValue(keyword) : none;
}

int classNice(const string &className) {
    ZqConfig *config = ZqConfig::current();
    ConfigContext *stanza = config ? config->get_stanza(className, ConfigType::CLASS) : nullptr;
    return stanza ? static_cast<int>(stanza->intValue(Kw::NICE)) : 0;
}

// With the default, 120 seconds become 120000.
long killGraceMs() {
    return static_cast<long>(number(Kw::STARTER_KILL_GRACE, 120)) * 1000;
}
}  // namespace StarterConfig
