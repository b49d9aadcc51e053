// LmStep: the job-queue daemon's step. Beside the runtime's step it keeps
// the step clusters of a scale-across step (each cluster with its
// attribute), the scale-across timer, the marks the checkpoint code leaves
// on the step and the virtual-address bookkeeping of checkpointed parallel
// steps. It writes its step clusters into the job-queue record, the full
// job list for the central manager and the answers to queries.
//
// Callers hold the step's write lock around everything that changes the
// step or its lists; nothing here locks.
#pragma once

#include "lib/AttributedList.h"
#include "lib/Vector.h"
#include "runtime/config/ZqMCluster.h"
#include "runtime/model/Step.h"
#include "schedd/LmClusterAttribute.h"

class Event;
class Timer;

inline constexpr ZQ_Specification ZQ_StepClusterList = ZQ_Specification(40120);
inline constexpr ZQ_Specification ZQ_StepClusters = ZQ_Specification(40121);
inline constexpr ZQ_Specification ZQ_StepMachineAssignmentCount = ZQ_Specification(40123);
inline constexpr ZQ_Specification ZQ_StepTaskSlotSum = ZQ_Specification(40124);
inline constexpr ZQ_Specification ZQ_StepClusterAttributeList = ZQ_Specification(40126);
// The central manager's and the API clients' marks on a step, in the
// job-queue record only, and only when they differ from a new step's.
inline constexpr ZQ_Specification ZQ_StepPriority = ZQ_Specification(40127);
inline constexpr ZQ_Specification ZQ_StepPreemptingStep = ZQ_Specification(40128);
inline constexpr ZQ_Specification ZQ_StepAdapterPreemptable = ZQ_Specification(40129);
inline constexpr ZQ_Specification ZQ_StepPreemptable = ZQ_Specification(40130);

class LmStep : public Step {
  public:
    using StepClusters = AttributedList<ZqMCluster, LmClusterAttribute>;
    using ClusterCursor = StepClusters::cursor_t;

    // The step factory of this daemon (Step::_allocFcn).
    static Step *createLmStep();

    LmStep();
    ~LmStep() override;

    // Marks of the checkpoint code: vacate, remove or complete the step
    // (in the deferred state) when its checkpoint ends; hold it afterwards.
    bool vacateAfterCkpt = false;
    bool removeAfterCkpt = false;
    bool completionDeferred = false;
    int deferredCompletionState = STATE_COMPLETED;
    bool holdAfterCkpt = false;
    // The port of the running checkpoint's requester; -1 while none runs.
    int checkpointPort = -1;
    // The step is to be held once vacated.
    bool vacateAndHold = false;
    // Virtual addresses of a checkpointed parallel step on this machine.
    bool virtualAddressesReleased = true;
    // The communique that carries the step's start order.
    int communiqueId = 0;
    // The central manager's priority, the step that preempts this one (""
    // when none), whether its adapters may be preempted, and whether it
    // may be preempted at all.
    int priority = 0;
    string preemptingStepId;
    int adapterPreemptable = 0;
    int preemptable = 1;

    // The step clusters; null until the step gets some.
    StepClusters *stepClusters() const { return stepClusters_; }
    // The list, created empty when the step has none.
    StepClusters &getStepClusters();
    ZqMCluster *firstStepCluster(ClusterCursor &cursor);
    ZqMCluster *nextStepCluster(ClusterCursor &cursor);
    LmClusterAttribute *clusterAttribute(ClusterCursor &cursor);
    // Appends the cluster with a new empty attribute unless it is there.
    void addStepCluster(ZqMCluster *cluster);
    void removeAllStepClusters();
    // Removes every step cluster whose attribute holds no job map.
    void prepareStepClusters();
    // Writes the step state into every cluster attribute.
    void markClusterStates(int state);
    void cancelSATimer();

    bool isScaleAcross() { return stepVars().isScaleAcross(); }

    // Class checks of a step from another cluster: 1 passes; 0 refuses,
    // with the reason in message.
    int validClass(string &message);
    int validWallClockLimit(string &message);
    // Gives the step the class's default node and task resources where
    // it asks for none.
    void applyClassDefaultResources();

    // The names of the step's machines, one vector per destination group
    // (one per step cluster of a scale-across step).
    void getStartdNodes(Vector<Vector<string>> &names);
    // Puts the master task's machine first in the machine list and in its
    // cluster, and that cluster first among the step clusters.
    void moveMasterMachineToFront();
    // 1 when every cluster attribute carries the step's dispatch time.
    int matchingDispatchTimes();

    void generateMachineList() override;
    void removeDispatchData() override;

    int encode(ZqStream &s) override;
    int decode(ZQ_Specification spec, ZqStream &s) override;
    using Context::fetch;
    Element *fetch(ZQ_Specification spec) override;
    int insert(ZQ_Specification spec, Element *v) override;

  private:
    int encodeControlMarks(ZqStream &s);
    int encodeClusterLists(ZqStream &s, bool withAttributes);
    int encodeAssignmentCounts(ZqStream &s);

    StepClusters *stepClusters_ = nullptr;
    Event *scaleAcrossEvent_ = nullptr;
    Timer *scaleAcrossTimer_ = nullptr;
};
