// The work of a step on its nodes: a Task is one program of a node (the
// master task of a parallel step has type 1) with its instances, each bound
// to the machine it runs on (TaskInstance), and the resources it requires
// (ZqResourceReq, also the requirements of a node).
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/model/CountedList.h"
#include "runtime/model/ZqMachine.h"

inline constexpr int ZQ_TYPE_RESOURCE_REQ = 45;
inline constexpr int ZQ_TYPE_TASK_INSTANCE = 46;
inline constexpr int ZQ_TYPE_TASK = 47;

inline constexpr ZQ_Specification ZQ_ResourceReqName = ZQ_Specification(43001);
inline constexpr ZQ_Specification ZQ_ResourceReqAmount = ZQ_Specification(43002);
inline constexpr ZQ_Specification ZQ_TaskInstanceIndex = ZQ_Specification(43101);
inline constexpr ZQ_Specification ZQ_TaskInstanceMachine = ZQ_Specification(43102);
inline constexpr ZQ_Specification ZQ_TaskType = ZQ_Specification(43201);
inline constexpr ZQ_Specification ZQ_TaskInitiators = ZQ_Specification(43202);
inline constexpr ZQ_Specification ZQ_TaskInstances = ZQ_Specification(43203);
inline constexpr ZQ_Specification ZQ_TaskResourceReqs = ZQ_Specification(43204);
inline constexpr ZQ_Specification ZQ_TaskExecutable = ZQ_Specification(43205);
inline constexpr ZQ_Specification ZQ_TaskArguments = ZQ_Specification(43206);
inline constexpr ZQ_Specification ZQ_TaskExecutableIndex = ZQ_Specification(43207);
inline constexpr ZQ_Specification ZQ_TaskInstanceTaskId = ZQ_Specification(43103);
inline constexpr ZQ_Specification ZQ_TaskInstanceState = ZQ_Specification(43104);
inline constexpr ZQ_Specification ZQ_TaskInstancePid = ZQ_Specification(43105);

class ZqResourceReq : public Context {
  public:
    ZqResourceReq() = default;
    ZqResourceReq(const string &resource, int64_t wanted) : name(resource), amount(wanted) {}

    int sub_type() const override { return ZQ_TYPE_RESOURCE_REQ; }
    const char *type_name() const override { return "ZqResourceReq"; }

    string name;
    int64_t amount = 0;

    int encode(ZqStream &s) override;
    Element *fetch(ZQ_Specification spec) override;
    int insert(ZQ_Specification spec, Element *v) override;
    int routeFastPath(ZqStream &s) override;
};

class TaskInstance : public Context {
  public:
    TaskInstance() = default;
    ~TaskInstance() override;

    int sub_type() const override { return ZQ_TYPE_TASK_INSTANCE; }
    const char *type_name() const override { return "TaskInstance"; }

    // The instance number within its task, the task id over the step, the
    // instance's state (a machine status code) and its process (0 for
    // none).
    int index = 0;
    int taskId = 0;
    int state = 0;
    int pid = 0;
    void setPid(int processId) { pid = processId; }
    ZqMachine *machine() const { return machine_; }
    // Binds the instance to a machine (null unbinds); holds a reference.
    void setMachine(ZqMachine *machine);

    // The machine travels by name; a reader binds the registered machine
    // of that name, and none when the name is not registered.
    int encode(ZqStream &s) override;
    Element *fetch(ZQ_Specification spec) override;
    int insert(ZQ_Specification spec, Element *v) override;
    int encodeField(ZqStream &s, ZQ_Specification spec) override;
    int decodeField(ZQ_Specification spec, ZqStream &s) override;
    int routeFastPath(ZqStream &s) override;

  private:
    template <class F>
    int forEachField(F &&f);
    void bindByName(const string &name);
    ZqMachine *machine_ = nullptr;
};

class Task : public Context {
  public:
    static constexpr int MASTER = 1;

    int sub_type() const override { return ZQ_TYPE_TASK; }
    const char *type_name() const override { return "Task"; }

    int type = 0;
    // Instances of the task started per machine assignment of its node.
    int initiators = 1;
    string executable;
    std::vector<string> arguments;
    // Which of the job's spooled executables (from 0) the task runs.
    int executableIndex = 0;
    CountedList<TaskInstance> instances;
    CountedList<ZqResourceReq> resourceReqs;

    int encode(ZqStream &s) override;
    int decode(ZQ_Specification spec, ZqStream &s) override;
    Element *fetch(ZQ_Specification spec) override;
    int insert(ZQ_Specification spec, Element *v) override;
    int encodeField(ZqStream &s, ZQ_Specification spec) override;
    int decodeField(ZQ_Specification spec, ZqStream &s) override;
    int routeFastPath(ZqStream &s) override;

  private:
    template <class F>
    int forEachField(F &&f);
};
