// LmJobStructure and LmJob: the job-queue daemon's job. LmJobStructure adds
// the job flag word and the move-spool step count, which travel in the
// job-queue record, and a text of the spool move; LmJob answers whether the
// job's user wants to hear of its end.
#pragma once

#include <cstdint>

#include "runtime/model/Job.h"

inline constexpr ZQ_Specification ZQ_JobFlags = ZQ_Specification(22022);
inline constexpr ZQ_Specification ZQ_JobMoveSpoolStepCount = ZQ_Specification(22024);

class LmJobStructure : public Job {
  public:
    // Bits of the job flag word.
    static constexpr uint64_t CLUSTER_INPUT_COPIED = 2;
    static constexpr uint64_t CLUSTER_OUTPUT_COPIED = 4;

    LmJobStructure() = default;
    ~LmJobStructure() override = default;

    uint64_t jobFlags = 0;
    int moveSpoolStepCount = 0;
    // Used by the spool move; not routed.
    string moveSpoolText;

    void decrementMoveSpoolStepCount() { --moveSpoolStepCount; }

    // 22022 and 22024 in the job-queue record only.
    int encode(ZqStream &s) override;
    using Context::fetch;
    Element *fetch(ZQ_Specification spec) override;
    // The own fields answer 1 whatever the element holds; the runtime's
    // fields answer as the runtime's job does.
    int insert(ZQ_Specification spec, Element *v) override;
};

class LmJob : public LmJobStructure {
  public:
    // The job factory of this daemon (Job::_allocFcn).
    static Job *createLmJob();

    LmJob() = default;
    ~LmJob() override = default;

    // 1 when a step of the job has a notification setting other than 1
    // and 3, else 0.
    int jobNotification();
    // Copies the cluster output files of a job that ran here, each from
    // its remote path to its local path where the two differ, as the job's
    // owner: 0 (also for none), or -2 with the reason in message.
    int copyLocalClusterOutputFiles(string &message);

    int encode(ZqStream &s) override { return LmJobStructure::encode(s); }
    Element *fetch(ZQ_Specification spec) override { return LmJobStructure::fetch(spec); }
    int insert(ZQ_Specification spec, Element *v) override {
        return LmJobStructure::insert(spec, v);
    }
};
