// The task CPU limits of a step, tested on the limit timers against what
// the starter's process tree used, and the action on any exceeded limit:
// the starter is told which one (JobLimit), and a hard limit marks the
// step for vacating. Each CPU limit acts once per step.
// Ahead of the RPC headers, which name NOFILE as a macro.
#include "runtime/config/ZqLimit.h"

#include <climits>

#include "runtime/base/Log.h"
#include "runtime/model/DispatchUsage.h"
#include "runtime/model/Status.h"
#include "runtime/model/StepVars.h"
#include "runtime/sync/Semaphore.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/StarterTable.h"
#include "startd/commands/LimitCommands.h"

namespace {
constexpr int kHardCpu = 0;
constexpr int kSoftCpu = 1;
constexpr int kHardWallClock = 2;

// A limit of 0 or less, or the largest value, is none.
bool limitSet(int64_t limit) {
    return limit >= 1 && limit < INT64_MAX;
}
}  // namespace

int64_t StartdStep::usedCpuSeconds() const {
    DispatchUsage *usage = machineStatus_ ? machineStatus_->dispatchUsage() : nullptr;
    if (!usage) return 0;
    const struct rusage &ru = usage->jobUsage.ru;
    int64_t seconds = static_cast<int64_t>(ru.ru_utime.tv_sec) + ru.ru_stime.tv_sec;
    if (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec > 999999) ++seconds;
    return seconds;
}

bool StartdStep::jobLimits() const {
    return limitSet(taskCpuHardLimit_) || limitSet(taskCpuSoftLimit_);
}

int StartdStep::job_limit_check() {
    const int64_t used = usedCpuSeconds();
    const StepVars &v = stepVars();
    const ZqLimit limit(v.taskCpuHard, v.taskCpuSoft, ZqLimit::CPU);
    if (!(startdFlags() & SF_TASK_CPU_HARD_HIT) && limitSet(taskCpuHardLimit_) &&
        used >= taskCpuHardLimit_) {
        addStartdFlags(SF_TASK_CPU_HARD_HIT);
        redline_cpu(kHardCpu, "task cpu hard", taskCpuHardLimit_, limit);
    }
    if (!(startdFlags() & SF_TASK_CPU_SOFT_HIT) && limitSet(taskCpuSoftLimit_) &&
        used >= taskCpuSoftLimit_) {
        addStartdFlags(SF_TASK_CPU_SOFT_HIT);
        redline_cpu(kSoftCpu, "task cpu soft", taskCpuSoftLimit_, limit);
    }
    return 0;
}

void StartdStep::redline_cpu(int type, const char *text, int64_t value, const ZqLimit &limit) {
    dprintfx(D::ALWAYS, "startd: Children of starter %d exceeded the %s limit of %lld\n",
             starterPid(), text, static_cast<long long>(value));
    if (starterPid() <= 0) {
        dprintfx(D::ALWAYS, "redline_cpu: no starter process active for step %s.\n", id().c_str());
        if (!isTerminated() && machineStatus_) machineStatus_->state(Status::STATUS_REMOVED);
        // The status lock comes before the step lock.
        stepLock().v();
        {
            SemaphoreWriteGuard status(statusLock);
            processStatus();
        }
        if (Startd::theStartd) Startd::theStartd->reportSoon();
        stepLock().p();
        return;
    }
    save_usage();
    if (type == kHardCpu || type == kHardWallClock) addStartdFlags(SF_VACATE_ORDERED);
    enQueue(new JobLimitOutboundTransaction(this, type, limit));
}

void StarterTable::job_limit_check() {
    static const char *const label = "void StarterTable::job_limit_check()";
    if (count() < 1) return;
    if (calc_job_usage(0, nullptr) < 0) {
        dprintfx(D::ALWAYS, "STARTD: can't obtain res. usage for starters children.\n");
        return;
    }
    std::vector<StartdStep *> steps = stepsWithReferences(label);
    for (StartdStep *s : steps) {
        if (s->starterPid() >= 1 && s->jobLimits()) {
            SemaphoreWriteGuard stepGuard(s->stepLock());
            s->job_limit_check();
        }
        StartdStep::rel_ref(s, label);
    }
}
