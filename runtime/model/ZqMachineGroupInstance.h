// ZqMachineGroupInstance: the machines of one machine group that are alike
// (the same CPUs, real memory, architecture, operating system and release
// level of their execution daemons), so that they can be handled as one
// kind. An execution daemon reports its machine's instance ahead of the
// machine itself (StartdInfo); a daemon that keeps machine records keeps
// each machine in the instance of its group that matches the report.
// MachineGroupInstances holds the instances of one group by name.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "runtime/model/Context.h"
#include "runtime/sync/Semaphore.h"

inline constexpr int ZQ_TYPE_MACHINE_GROUP_INSTANCE = 177;

inline constexpr ZQ_Specification ZQ_MgiName = ZQ_Specification(25401);
inline constexpr ZQ_Specification ZQ_MgiLevel = ZQ_Specification(25402);
inline constexpr ZQ_Specification ZQ_MgiCpus = ZQ_Specification(25403);
inline constexpr ZQ_Specification ZQ_MgiRealMemory = ZQ_Specification(25404);
inline constexpr ZQ_Specification ZQ_MgiArchitecture = ZQ_Specification(25405);
inline constexpr ZQ_Specification ZQ_MgiOpsys = ZQ_Specification(25406);

class ZqMachineGroupInstance : public Context {
  public:
    ZqMachineGroupInstance() = default;
    // The fields of other (its name included), not its members.
    void copyFields(const ZqMachineGroupInstance &other);

    int sub_type() const override { return ZQ_TYPE_MACHINE_GROUP_INSTANCE; }
    const char *type_name() const override { return "ZqMachineGroupInstance"; }

    string name;
    string level;  // the execution daemon's release
    int cpus = 0;
    int64_t realMemory = 0;  // megabytes
    string architecture;
    string opsys;

    int encode(ZqStream &s) override;
    Element *fetch(ZQ_Specification spec) override;
    int insert(ZQ_Specification spec, Element *v) override;
    int routeFastPath(ZqStream &s) override;

    // The instance's own lock: its fields are read whole under it.
    void readLock() { lock_.pr(); }
    void writeLock() { lock_.p(); }
    void unlock() { lock_.v(); }
    // True when the two describe the same kind of machine (names aside).
    bool similar_machine_group_instance(const ZqMachineGroupInstance &other) const;

    // The member machines, by name, under "memberMachinesLock".
    void add_machine(const string &machine);
    void delete_machine(const string &machine);
    int size();

  private:
    template <class F>
    int forEachField(F &&f);

    Semaphore lock_{1, 0};
    Semaphore memberMachinesLock_{1, 0};
    std::set<std::string> members_;
};

class MachineGroupInstances {
  public:
    // The instances of the group of that name; one object per name for the
    // life of the process.
    static MachineGroupInstances &of(const string &group);

    const string &group() const { return group_; }
    // An instance similar to mgi, with a reference for the caller, or null.
    ZqMachineGroupInstance *find_similar_machine_group_instance(ZqMachineGroupInstance &mgi);
    // A name no instance of the group has had: "<group>.<n>".
    string generate_machine_group_instance_name();
    // Takes a reference on the instance, kept under its name.
    void add_machine_group_instance(ZqMachineGroupInstance *mgi);
    // Drops the instance of that name and its reference.
    void delete_machine_group_instance(const string &name);

  private:
    explicit MachineGroupInstances(const string &group) : group_(group) {}

    std::mutex lock_;
    const string group_;
    int generated_ = 0;
    std::map<std::string, ZqMachineGroupInstance *> byName_;
};
