// StepVars: the variables a step was submitted with that the daemons and
// the starter read while the step lives: its class, group and account, its
// flag word, its limits (the wall-clock limits, the task CPU limit and the
// process limits), its start date, hold type and notification, its
// checkpoint settings, and what the starter needs to run it (environment,
// initial directory, shell, standard files, umask).
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/model/Context.h"
#include "runtime/model/RareTexts.h"

inline constexpr int ZQ_TYPE_STEP_VARS = 48;

inline constexpr ZQ_Specification ZQ_StepVarsFlags = ZQ_Specification(42001);
inline constexpr ZQ_Specification ZQ_StepVarsClass = ZQ_Specification(42002);
inline constexpr ZQ_Specification ZQ_StepVarsWallClockHard = ZQ_Specification(42003);
inline constexpr ZQ_Specification ZQ_StepVarsWallClockSoft = ZQ_Specification(42004);
inline constexpr ZQ_Specification ZQ_StepVarsHoldType = ZQ_Specification(42005);
inline constexpr ZQ_Specification ZQ_StepVarsNotification = ZQ_Specification(42006);
inline constexpr ZQ_Specification ZQ_StepVarsAccount = ZQ_Specification(42007);
inline constexpr ZQ_Specification ZQ_StepVarsGroup = ZQ_Specification(42008);
inline constexpr ZQ_Specification ZQ_StepVarsNotifyUser = ZQ_Specification(42009);
inline constexpr ZQ_Specification ZQ_StepVarsStartDate = ZQ_Specification(42010);
inline constexpr ZQ_Specification ZQ_StepVarsCheckpoint = ZQ_Specification(42011);
inline constexpr ZQ_Specification ZQ_StepVarsCkptDir = ZQ_Specification(42012);
inline constexpr ZQ_Specification ZQ_StepVarsCkptFile = ZQ_Specification(42013);
inline constexpr ZQ_Specification ZQ_StepVarsCkptExecDir = ZQ_Specification(42014);
inline constexpr ZQ_Specification ZQ_StepVarsEnvironment = ZQ_Specification(42015);
inline constexpr ZQ_Specification ZQ_StepVarsIwd = ZQ_Specification(42016);
inline constexpr ZQ_Specification ZQ_StepVarsShell = ZQ_Specification(42017);
inline constexpr ZQ_Specification ZQ_StepVarsInput = ZQ_Specification(42018);
inline constexpr ZQ_Specification ZQ_StepVarsOutput = ZQ_Specification(42019);
inline constexpr ZQ_Specification ZQ_StepVarsError = ZQ_Specification(42020);
inline constexpr ZQ_Specification ZQ_StepVarsUmask = ZQ_Specification(42021);
inline constexpr ZQ_Specification ZQ_StepVarsClusterOption = ZQ_Specification(42022);
inline constexpr ZQ_Specification ZQ_StepVarsTaskCpuHard = ZQ_Specification(42023);
inline constexpr ZQ_Specification ZQ_StepVarsTaskCpuSoft = ZQ_Specification(42024);
inline constexpr ZQ_Specification ZQ_StepVarsLimits = ZQ_Specification(42025);
inline constexpr ZQ_Specification ZQ_StepVarsSmt = ZQ_Specification(42026);
inline constexpr ZQ_Specification ZQ_StepVarsNodeUsage = ZQ_Specification(42027);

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

    // Checkpoint settings.
    static constexpr int CKPT_NO = 2;
    static constexpr int CKPT_INTERVAL = 5;

    // The step's SMT request.
    static constexpr int SMT_NO = 0;
    static constexpr int SMT_YES = 1;
    static constexpr int SMT_AS_IS = 2;

    // Node usage: the two values that keep the node to the step alone.
    static constexpr int NODE_SHARED = 0;
    static constexpr int NODE_NOT_SHARED = 2;
    static constexpr int NODE_SLICE_NOT_SHARED = 3;

    // A limit that is not set.
    static constexpr int64_t kNoLimit = -1;

    // A hard and a soft limit of one resource (the resource codes of
    // ZqLimit::Resource).
    struct Limit {
        int resource = 0;
        int64_t hard = kNoLimit;
        int64_t soft = kNoLimit;
        bool operator==(const Limit &) const = default;
    };
    // Bound on the limits one decoded step may carry.
    static constexpr int kMaxLimits = 64;

    int sub_type() const override { return ZQ_TYPE_STEP_VARS; }
    const char *type_name() const override { return "StepVars"; }

    int flags = 0;
    string className;
    int64_t wallClockHard = kNoLimit;
    int64_t wallClockSoft = kNoLimit;
    int holdType = NO_HOLD;
    int notification = 0;
    string group;
    // Not to start before (seconds since the epoch); 0 for at once.
    int64_t startDate = 0;
    int checkpoint = CKPT_NO;

    // Texts most steps leave empty; empty until set.
    const string &account() const { return rare_.get(&Texts::account); }
    void setAccount(const string &v) { rare_.set(&Texts::account, v); }
    const string &notifyUser() const { return rare_.get(&Texts::notifyUser); }
    void setNotifyUser(const string &v) { rare_.set(&Texts::notifyUser, v); }
    const string &ckptDir() const { return rare_.get(&Texts::ckptDir); }
    void setCkptDir(const string &v) { rare_.set(&Texts::ckptDir, v); }
    const string &ckptFile() const { return rare_.get(&Texts::ckptFile); }
    void setCkptFile(const string &v) { rare_.set(&Texts::ckptFile, v); }
    const string &ckptExecDir() const { return rare_.get(&Texts::ckptExecDir); }
    void setCkptExecDir(const string &v) { rare_.set(&Texts::ckptExecDir, v); }
    const string &clusterOption() const { return rare_.get(&Texts::clusterOption); }
    void setClusterOption(const string &v) { rare_.set(&Texts::clusterOption, v); }

    // "NAME=value" entries.
    std::vector<string> environment;
    string iwd;
    string shell;
    string input;
    string output;
    string error;
    string umask;
    int64_t taskCpuHard = kNoLimit;
    int64_t taskCpuSoft = kNoLimit;
    int smt = SMT_AS_IS;
    int nodeUsage = NODE_SHARED;

    bool isScaleAcross() const { return (flags & SCALE_ACROSS) != 0; }
    bool nodeNotShared() const {
        return nodeUsage == NODE_NOT_SHARED || nodeUsage == NODE_SLICE_NOT_SHARED;
    }

    // The process limits; setLimit replaces the limit of that resource.
    const std::vector<Limit> &limits() const { return limits_; }
    const Limit *limit(int resource) const;
    void setLimit(int resource, int64_t hard, int64_t soft);

    int encode(ZqStream &s) override;
    Element *fetch(ZQ_Specification spec) override;
    int insert(ZQ_Specification spec, Element *v) override;
    int encodeField(ZqStream &s, ZQ_Specification spec) override;
    int decodeField(ZQ_Specification spec, ZqStream &s) override;
    int routeFastPath(ZqStream &s) override;

  private:
    // The texts most steps leave empty, kept apart while one is set.
    struct Texts {
        string account;
        string notifyUser;
        string ckptDir;
        string ckptFile;
        string ckptExecDir;
        string clusterOption;
        bool empty() const;
    };

    template <class F>
    int forEachField(F &&f);
    int routeLimits(ZqStream &s);

    std::vector<Limit> limits_;
    RareTexts<Texts> rare_;
};
