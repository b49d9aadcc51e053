// ZqClass: a class stanza, the limits and rules of the job class of that
// name.
#pragma once

#include "runtime/config/ConfigContext.h"
#include "runtime/config/ConfigTypes.h"
#include "runtime/config/ZqLimit.h"

class ZqClass : public ConfigContext {
public:
    explicit ZqClass(const string &name = string()) : ConfigContext(name) {}

    int sub_type() const override { return ConfigType::CLASS; }
    const char *type_name() const override { return "ZqClass"; }
    unsigned keywordScopes() const override { return Scope::C; }

    // The class value that steps of the class take.
    int priority() const { return static_cast<int>(intValue(Kw::PRIORITY)); }
    int nice() const { return static_cast<int>(intValue(Kw::NICE)); }
    bool allowsScaleAcross() const { return boolValue(Kw::ALLOW_SCALE_ACROSS_JOBS); }
    // Hard and soft wall-clock limits in seconds, -1 for none.
    int64_t wallClockHard() const { return firstValue(Kw::WALL_CLOCK_LIMIT); }
    int64_t wallClockSoft() const { return secondValue(Kw::WALL_CLOCK_LIMIT); }
    // One of the limit keywords as a new ZqLimit the caller owns.
    ZqLimit *limit(Kw keyword) const;
    // "name(amount)" words of the task-level and node-level defaults.
    const std::vector<string> &defaultResources() const { return listValue(Kw::DEFAULT_RESOURCES); }
    const std::vector<string> &defaultNodeResources() const {
        return listValue(Kw::DEFAULT_NODE_RESOURCES);
    }
    const string &ckptDir() const { return stringValue(Kw::CKPT_DIR); }
};
