// FairShareData: the fair-share usage of one user or group, an entry of
// the job-queue daemon's fair-share table (kept by name in the fair-share
// queue file and sent to the central manager).
#pragma once

#include <cstdint>

#include "runtime/model/Context.h"

inline constexpr int ZQ_TYPE_FAIR_SHARE_DATA = 57;

inline constexpr ZQ_Specification ZQ_FairShareName = ZQ_Specification(39501);
inline constexpr ZQ_Specification ZQ_FairShareKind = ZQ_Specification(39502);
inline constexpr ZQ_Specification ZQ_FairShareCpuUsage = ZQ_Specification(39503);
inline constexpr ZQ_Specification ZQ_FairShareBgUsage = ZQ_Specification(39504);
inline constexpr ZQ_Specification ZQ_FairShareTimeStamp = ZQ_Specification(39505);

class FairShareData : public Context {
  public:
    // Kinds of entry.
    static constexpr int USER = 0;
    static constexpr int GROUP = 1;

    FairShareData() = default;
    FairShareData(const string &entryName, int entryKind) : name(entryName), kind(entryKind) {}

    int sub_type() const override { return ZQ_TYPE_FAIR_SHARE_DATA; }
    const char *type_name() const override { return "FairShareData"; }

    string name;
    int kind = USER;
    // The usage charged to the entry (CPU seconds), and the usage of its
    // steps that ran in the background.
    double cpuUsage = 0;
    double bgUsage = 0;
    // When the usage was last decayed or charged (seconds since the epoch).
    int64_t timeStamp = 0;

    int encode(ZqStream &s) override;
    Element *fetch(ZQ_Specification spec) override;
    int insert(ZQ_Specification spec, Element *v) override;
    int routeFastPath(ZqStream &s) override;

  private:
    template <class F>
    int forEachField(F &&f);
};
