// StepVars: the variables a step was submitted with that the daemons read
// while the step lives: its class, its flag word, its wall-clock limits,
// its hold type and its notification setting.
#pragma once

#include <cstdint>

#include "runtime/model/Context.h"

inline constexpr int ZQ_TYPE_STEP_VARS = 48;

inline constexpr ZQ_Specification ZQ_StepVarsFlags = ZQ_Specification(42001);
inline constexpr ZQ_Specification ZQ_StepVarsClass = ZQ_Specification(42002);
inline constexpr ZQ_Specification ZQ_StepVarsWallClockHard = ZQ_Specification(42003);
inline constexpr ZQ_Specification ZQ_StepVarsWallClockSoft = ZQ_Specification(42004);
inline constexpr ZQ_Specification ZQ_StepVarsHoldType = ZQ_Specification(42005);
inline constexpr ZQ_Specification ZQ_StepVarsNotification = ZQ_Specification(42006);

class StepVars : public Context {
  public:
    // Bits of the flag word.
    static constexpr int RESTARTABLE = 0x0001;
    static constexpr int RESTART_FROM_CKPT = 0x0002;
    static constexpr int COSCHEDULED = 0x0020;
    static constexpr int MPICH = 0x0040;
    static constexpr int CHECKPOINTABLE = 0x0100;
    static constexpr int SCALE_ACROSS = 0x0200;

    // Hold types.
    static constexpr int NO_HOLD = 0;
    static constexpr int USER_HOLD = 1;
    static constexpr int SYSTEM_HOLD = 2;

    // A wall-clock limit that is not set.
    static constexpr int64_t kNoLimit = -1;

    int sub_type() const override { return ZQ_TYPE_STEP_VARS; }
    const char *type_name() const override { return "StepVars"; }

    int flags = 0;
    string className;
    int64_t wallClockHard = kNoLimit;
    int64_t wallClockSoft = kNoLimit;
    int holdType = NO_HOLD;
    int notification = 0;

    bool isScaleAcross() const { return (flags & SCALE_ACROSS) != 0; }

    int encode(ZqStream &s) override;
    Element *fetch(ZQ_Specification spec) override;
    int insert(ZQ_Specification spec, Element *v) override;
    int routeFastPath(ZqStream &s) override;

  private:
    template <class F>
    int forEachField(F &&f);
};
