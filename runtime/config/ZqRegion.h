// ZqRegion: a region stanza, a set of machines whose adapters one region
// manager watches by heartbeats, with the machines that may run that
// manager (in priority order) and the one that runs it now.
#pragma once

#include "runtime/config/ConfigContext.h"
#include "runtime/config/ConfigTypes.h"

class ZqRegion : public ConfigContext {
public:
    static constexpr int kDefaultHeartbeatInterval = 30;
    static constexpr int kDefaultHeartbeatRetries = 2;

    explicit ZqRegion(const string &name = string());

    int sub_type() const override { return ConfigType::REGION; }
    const char *type_name() const override { return "ZqRegion"; }
    unsigned keywordScopes() const override { return Scope::R; }

    const std::vector<string> &regionManagers() const { return listValue(Kw::REGION_MGR_LIST); }
    bool isRegionManager(const string &host) const;

    // Seconds between heartbeats and the beats missed before an adapter is
    // down; a value not above 0 stands for the default (30 and 2).
    int heartbeatInterval();
    int heartbeatRetries();
    void setHeartbeatInterval(int seconds);
    void setHeartbeatRetries(int count);

    // The machine that runs the region manager now, empty when none does.
    string activeRegionManager();
    void setActiveRegionManager(const string &host);

    Element *fetch(ZQ_Specification spec) override;
    // Under the region lock, shared.
    int encode(ZqStream &s) override;

protected:
    int insertValue(ZQ_Specification spec, Element *v) override;
    int encodeParts(ZqStream &s) override;

private:
    void setCount(Kw keyword, int value, int fallback);
    int count(Kw keyword, int fallback);

    Semaphore regionLock_{1, 0};
    string activeManager_;
};
