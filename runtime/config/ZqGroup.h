// ZqGroup: a group stanza, a group of users with its administrators and
// limits.
#pragma once

#include "runtime/config/ConfigContext.h"
#include "runtime/config/ConfigTypes.h"

// Describes a user group by reading its keyword values on demand; the class adds no fields, so the
// values come from the ConfigContext base. Lists are returned by reference, so a caller must copy
// what it needs beyond the stanza's life.
class ZqGroup : public ConfigContext {
public:
    explicit ZqGroup(const string &name = string()) : ConfigContext(name) {}

    int sub_type() const override { return ConfigType::GROUP; }
    const char *type_name() const override { return "ZqGroup"; }
    unsigned keywordScopes() const override { return Scope::G; }

    const std::vector<string> &admins() const { return listValue(Kw::ADMIN); }
    const std::vector<string> &includeUsers() const { return listValue(Kw::INCLUDE_USERS); }
    const std::vector<string> &excludeUsers() const { return listValue(Kw::EXCLUDE_USERS); }
    int priority() const { return static_cast<int>(intValue(Kw::PRIORITY)); }
    int maxJobs() const { return static_cast<int>(intValue(Kw::MAX_JOBS)); }
};
