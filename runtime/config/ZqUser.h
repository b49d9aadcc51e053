// ZqUser: a user stanza, what the user of that name may do and gets by
// default.
#pragma once

#include "runtime/config/ConfigContext.h"
#include "runtime/config/ConfigTypes.h"

class ZqUser : public ConfigContext {
public:
    explicit ZqUser(const string &name = string()) : ConfigContext(name) {}

    int sub_type() const override { return ConfigType::USER; }
    const char *type_name() const override { return "ZqUser"; }
    unsigned keywordScopes() const override { return Scope::U; }

    const string &defaultClass() const { return stringValue(Kw::DEFAULT_CLASS); }
    const string &defaultGroup() const { return stringValue(Kw::DEFAULT_GROUP); }
    const std::vector<string> &accounts() const { return listValue(Kw::ACCOUNT); }
    int priority() const { return static_cast<int>(intValue(Kw::PRIORITY)); }
    int maxJobs() const { return static_cast<int>(intValue(Kw::MAX_JOBS)); }
};
