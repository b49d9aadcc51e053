// ZqMachine: the fields of a cluster machine, with setters that record in
// the machine's changed-field set which fields changed since the set was
// last cleared, so that a report can carry only those. Beside the measured
// values it holds the machine's names (aliases), its address, adapters and
// consumable resources, its machine group and the daemons' state words, and
// the configuration count it was last configured with.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/Vector.h"
#include "runtime/config/ZqAdapter.h"
#include "runtime/cpu/CpuInventory.h"
#include "runtime/model/BitVector.h"
#include "runtime/model/CountedList.h"
#include "runtime/model/Machine.h"
#include "runtime/model/ZqResource.h"

// Specification codes of the machine fields.
inline constexpr ZQ_Specification ZQ_MachineName = ZQ_Specification(25001);
inline constexpr ZQ_Specification ZQ_MachineArchitecture = ZQ_Specification(25005);
inline constexpr ZQ_Specification ZQ_MachineCustomMetric = ZQ_Specification(25011);
inline constexpr ZQ_Specification ZQ_MachineDisk = ZQ_Specification(25013);
inline constexpr ZQ_Specification ZQ_MachineKeyboardIdle = ZQ_Specification(25028);
inline constexpr ZQ_Specification ZQ_MachineLoadAverage = ZQ_Specification(25030);
inline constexpr ZQ_Specification ZQ_MachineTmp = ZQ_Specification(25036);
inline constexpr ZQ_Specification ZQ_MachineMasterNodeExclusive = ZQ_Specification(25040);
inline constexpr ZQ_Specification ZQ_MachineOpsys = ZQ_Specification(25053);
inline constexpr ZQ_Specification ZQ_MachineStartdConfigtime = ZQ_Specification(25082);
inline constexpr ZQ_Specification ZQ_MachineStartdRunning = ZQ_Specification(25085);
inline constexpr ZQ_Specification ZQ_MachineStartdEnteredstate = ZQ_Specification(25089);
inline constexpr ZQ_Specification ZQ_MachineStartdState = ZQ_Specification(25090);
inline constexpr ZQ_Specification ZQ_MachinePagesPagedIn = ZQ_Specification(25115);
inline constexpr ZQ_Specification ZQ_MachinePagesPagedOut = ZQ_Specification(25116);
inline constexpr ZQ_Specification ZQ_MachinePagesFreed = ZQ_Specification(25117);
inline constexpr ZQ_Specification ZQ_MachinePagesScanned = ZQ_Specification(25118);
inline constexpr ZQ_Specification ZQ_MachineFreeRealMemory = ZQ_Specification(25119);
inline constexpr ZQ_Specification ZQ_MachineHierarchicalLevelDelay = ZQ_Specification(25131);
inline constexpr ZQ_Specification ZQ_MachineLargePageFree = ZQ_Specification(25135);
inline constexpr ZQ_Specification ZQ_MachineStartdMicrosecTime = ZQ_Specification(25148);
inline constexpr ZQ_Specification ZQ_MachineAdapters = ZQ_Specification(25003);
inline constexpr ZQ_Specification ZQ_MachineAliases = ZQ_Specification(25004);
inline constexpr ZQ_Specification ZQ_MachineAddress = ZQ_Specification(25007);
inline constexpr ZQ_Specification ZQ_MachinePublic = ZQ_Specification(25008);
inline constexpr ZQ_Specification ZQ_MachineFenced = ZQ_Specification(25009);
inline constexpr ZQ_Specification ZQ_MachineCpus = ZQ_Specification(25010);
inline constexpr ZQ_Specification ZQ_MachineFeatures = ZQ_Specification(25016);
inline constexpr ZQ_Specification ZQ_MachineGroupName = ZQ_Specification(25017);
inline constexpr ZQ_Specification ZQ_MachineScheddState = ZQ_Specification(25020);
inline constexpr ZQ_Specification ZQ_MachineAllResources = ZQ_Specification(25021);
inline constexpr ZQ_Specification ZQ_MachineResources = ZQ_Specification(25022);
inline constexpr ZQ_Specification ZQ_MachineSpeed = ZQ_Specification(25035);
inline constexpr ZQ_Specification ZQ_MachineRealMemory = ZQ_Specification(25059);
inline constexpr ZQ_Specification ZQ_MachineSubnet = ZQ_Specification(25098);
inline constexpr ZQ_Specification ZQ_MachineSwapSpace = ZQ_Specification(25099);
inline constexpr ZQ_Specification ZQ_MachineLargePageSize = ZQ_Specification(25134);
inline constexpr ZQ_Specification ZQ_MachineLargePageRealMemory = ZQ_Specification(25137);
inline constexpr ZQ_Specification ZQ_MachineTotalRealMemory = ZQ_Specification(25138);
inline constexpr ZQ_Specification ZQ_MachineLargePageCount = ZQ_Specification(25139);
inline constexpr ZQ_Specification ZQ_MachineRdmaCount = ZQ_Specification(25150);

class OutboundTransAction;

class ZqMachine : public Machine {
  public:
    // The range of codes the changed-field set covers unless a subclass
    // gives it another one.
    static constexpr int kFirstChangedField = 25001;
    static constexpr int kChangedFieldCount = 200;

    explicit ZqMachine(const string &name = string());
    ~ZqMachine() override;

    // Queues t to this machine's master (its stream port): nonzero when
    // queued, 0 when there is no route (t stays the caller's).
    int queueStreamMaster(OutboundTransAction *t);
    // Queues a status report t to the daemon of t's route target on this
    // machine: on that daemon's status queue when the machine's last known
    // protocol version is above 2, else on its ordinary stream queue.
    // The answer is Routes::queueToDaemon's.
    int queueStatus(OutboundTransAction *t);

    int sub_type() const override { return ZQ_TYPE_MACHINE; }
    const char *type_name() const override { return "ZqMachine"; }

    // Tagged form: the name, every field below, then the adapters and the
    // resources.
    int encode(ZqStream &s) override;
    int decode(ZQ_Specification spec, ZqStream &s) override;
    Element *fetch(ZQ_Specification spec) override;
    int insert(ZQ_Specification spec, Element *v) override;
    // Untagged form: the name, the fields in table order, then the adapters
    // and the resources (each in the element form).
    int routeFastPath(ZqStream &s) override;

    BitVector &changedFields() { return changedFields_; }
    const BitVector &changedFields() const { return changedFields_; }

    // Each setter stores a value that differs from the stored one and
    // records its code in the changed-field set; an equal value changes
    // nothing and records nothing. The virtual ones are those a daemon's
    // machine measures in its own way.
    void set_architecture(const string &v) { setField(architecture_, v, ZQ_MachineArchitecture); }
    void set_custom_metric(int v) { setField(customMetric_, v, ZQ_MachineCustomMetric); }
    void set_disk(int64_t v) { setField(disk_, v, ZQ_MachineDisk); }
    void set_keyboard_idle(int v) { setField(keyboardIdle_, v, ZQ_MachineKeyboardIdle); }
    void set_load_average(double v) { setField(loadAverage_, v, ZQ_MachineLoadAverage); }
    void set_tmp(int64_t v) { setField(tmp_, v, ZQ_MachineTmp); }
    void set_master_node_exclusive(int v) {
        setField(masterNodeExclusive_, v, ZQ_MachineMasterNodeExclusive);
    }
    void set_opsys(const string &v) { setField(opsys_, v, ZQ_MachineOpsys); }
    void set_startd_configtime(int v) {
        setField(startdConfigtime_, v, ZQ_MachineStartdConfigtime);
    }
    void set_startd_running(int v) { setField(startdRunning_, v, ZQ_MachineStartdRunning); }
    void set_startd_enteredstate(int v) {
        setField(startdEnteredstate_, v, ZQ_MachineStartdEnteredstate);
    }
    void set_startd_state(const string &v) { setField(startdState_, v, ZQ_MachineStartdState); }
    void set_pages_paged_in(int64_t v) { setField(pagesPagedIn_, v, ZQ_MachinePagesPagedIn); }
    void set_pages_paged_out(int64_t v) { setField(pagesPagedOut_, v, ZQ_MachinePagesPagedOut); }
    void set_pages_freed(int64_t v) { setField(pagesFreed_, v, ZQ_MachinePagesFreed); }
    void set_pages_scanned(int64_t v) { setField(pagesScanned_, v, ZQ_MachinePagesScanned); }
    virtual void set_free_real_memory(int64_t v) {
        setField(freeRealMemory_, v, ZQ_MachineFreeRealMemory);
    }
    // A delay not above 0 is stored as 0.
    virtual void set_hierarchical_level_delay(double v) {
        setField(hierarchicalLevelDelay_, v > 0 ? v : 0.0, ZQ_MachineHierarchicalLevelDelay);
    }
    void set_large_page_free(int64_t v) { setField(largePageFree_, v, ZQ_MachineLargePageFree); }
    void set_startd_microsec_time(int v) {
        setField(startdMicrosecTime_, v, ZQ_MachineStartdMicrosecTime);
    }
    void set_aliases(const std::vector<string> &v) { setField(aliases_, v, ZQ_MachineAliases); }
    void set_address(const string &v) { setField(address_, v, ZQ_MachineAddress); }
    void set_public(int v) { setField(public_, v, ZQ_MachinePublic); }
    void set_fenced(int v) { setField(fenced_, v, ZQ_MachineFenced); }
    virtual void set_cpus(int v) { setField(cpus_, v, ZQ_MachineCpus); }
    // Stores the texts of a list (array) element; the list is always
    // recorded as changed. Null empties the list.
    virtual void set_feature_list(Element *list);
    void set_machine_group(const string &v) { setField(machineGroup_, v, ZQ_MachineGroupName); }
    void set_schedd_state(int v) { setField(scheddState_, v, ZQ_MachineScheddState); }
    void set_all_resources(int v) { setField(allResources_, v, ZQ_MachineAllResources); }
    virtual void set_machine_speed(double v) { setField(machineSpeed_, v, ZQ_MachineSpeed); }
    virtual void set_real_memory(int64_t v) { setField(realMemory_, v, ZQ_MachineRealMemory); }
    virtual void set_subnet(const string &v) { setField(subnet_, v, ZQ_MachineSubnet); }
    virtual void set_swap_space(int64_t v) { setField(swapSpace_, v, ZQ_MachineSwapSpace); }
    virtual void set_large_page_size(int64_t v) {
        setField(largePageSize_, v, ZQ_MachineLargePageSize);
    }
    virtual void set_large_page_real_memory(int64_t v) {
        setField(largePageRealMemory_, v, ZQ_MachineLargePageRealMemory);
    }
    virtual void set_total_real_memory(int64_t v) {
        setField(totalRealMemory_, v, ZQ_MachineTotalRealMemory);
    }
    virtual void set_large_page_count(int64_t v) {
        setField(largePageCount_, v, ZQ_MachineLargePageCount);
    }
    void set_rdma_count(int v) { setField(rdmaCount_, v, ZQ_MachineRdmaCount); }

    const string &architecture() const { return architecture_; }
    int custom_metric() const { return customMetric_; }
    int64_t disk() const { return disk_; }
    int keyboard_idle() const { return keyboardIdle_; }
    double load_average() const { return loadAverage_; }
    int64_t tmp() const { return tmp_; }
    int master_node_exclusive() const { return masterNodeExclusive_; }
    const string &opsys() const { return opsys_; }
    int startd_configtime() const { return startdConfigtime_; }
    int startd_running() const { return startdRunning_; }
    int startd_enteredstate() const { return startdEnteredstate_; }
    const string &startd_state() const { return startdState_; }
    int64_t pages_paged_in() const { return pagesPagedIn_; }
    int64_t pages_paged_out() const { return pagesPagedOut_; }
    int64_t pages_freed() const { return pagesFreed_; }
    int64_t pages_scanned() const { return pagesScanned_; }
    int64_t free_real_memory() const { return freeRealMemory_; }
    double hierarchical_level_delay() const { return hierarchicalLevelDelay_; }
    int64_t large_page_free() const { return largePageFree_; }
    int startd_microsec_time() const { return startdMicrosecTime_; }
    const std::vector<string> &aliases() const { return aliases_; }
    const string &address() const { return address_; }
    int is_public() const { return public_; }
    int fenced() const { return fenced_; }
    int get_cpus() const { return cpus_; }
    const std::vector<string> &feature_list() const { return features_; }
    const string &machine_group() const { return machineGroup_; }
    int schedd_state() const { return scheddState_; }
    int all_resources() const { return allResources_; }
    double machine_speed() const { return machineSpeed_; }
    int64_t get_real_memory() const { return realMemory_; }
    const string &subnet() const { return subnet_; }
    int64_t get_swap_space() const { return swapSpace_; }
    int64_t large_page_size() const { return largePageSize_; }
    int64_t large_page_real_memory() const { return largePageRealMemory_; }
    int64_t get_total_real_memory() const { return totalRealMemory_; }
    int64_t large_page_count() const { return largePageCount_; }
    int rdma_count() const { return rdmaCount_; }

    // True when name is the machine's name or one of its aliases, ignoring
    // case.
    bool answersTo(const string &name) const;

    // The machine's CPUs, NUMA nodes, cores and SMT state (its four report
    // fields), under the holder's machine lock.
    CpuInventory &cpuInventory() { return cpuInventory_; }
    const CpuInventory &cpuInventory() const { return cpuInventory_; }

    // The machine's adapters and consumable resources, one reference each.
    CountedList<ZqAdapter> &adapters() { return adapters_; }
    CountedList<ZqResource> &resources() { return resources_; }
    // The resource of that name, or null.
    ZqResource *resource(const string &name) const;
    // Empties the adapter list, releasing each adapter.
    virtual void initAdapters() { adapters_.clear(); }
    // Drops the adapters the list holds more than once under one adapter
    // name (the first stays): a report naming an adapter twice gives the
    // machine one.
    void scrubAdapterList();
    // Nonzero when the machine wants the liveness monitor's look at once:
    // one of its adapters is not current (no report has named it since
    // they were marked so).
    int evaluateMachineStatus();

    // The configuration the machine was last configured from: current
    // while the count equals ZqConfig::global_config_count.
    void setConfigCount(int count);
    int configCount();
    int isCurrent();

    // The ids of the steps on this machine.
    void append_step(const string &stepId) { stepList_.insert(stepId); }
    // Appends the texts of the string elements of a list (array) element.
    void append_step_list(Element *list);
    // Empties the list, then appends the element's texts when it is given.
    void set_step_list(Element *list);
    const SimpleVector<string> &step_list() const { return stepList_; }

    void setMachineHeartbeatStatusValue(int status);
    int machineHeartbeatStatusValue();

    // 1 for a machine of a hybrid type; otherwise 0 without a default
    // record, else the machine is initialised again from its name and 1.
    int reInit();
    // Renames the machine and takes the default record's field values (the
    // changes are recorded as any setter records them).
    virtual void init(const string &name);

    // The record whose fields every machine starts from (the configuration's
    // default machine); the class keeps a reference on it. Null clears it.
    static void setDefaultRecord(ZqMachine *record);
    // Machine types the configuration declares hybrid (they reinitialise
    // themselves).
    static void registerHybridType(int subType);
    static bool isHybridType(int subType);

  private:
    template <class T>
    void setField(T &field, const T &value, ZQ_Specification code) {
        if (field == value) return;
        field = value;
        changedFields_.set(code);
    }
    // Takes the field values of other (recorded as any reader records them).
    void takeFieldsFrom(const ZqMachine &other);

    struct Field;
    static const Field *findField(ZQ_Specification spec);
    template <auto Member, ZQ_Specification Code>
    static Field makeField();
    static const std::vector<Field> &fields();

    BitVector changedFields_{kFirstChangedField, kChangedFieldCount};
    string architecture_;
    int customMetric_ = 0;
    int64_t disk_ = 0;
    int keyboardIdle_ = 0;
    double loadAverage_ = 0;
    int64_t tmp_ = 0;
    int masterNodeExclusive_ = 0;
    string opsys_;
    int startdConfigtime_ = 0;
    int startdRunning_ = 0;
    int startdEnteredstate_ = 0;
    string startdState_;
    int64_t pagesPagedIn_ = 0;
    int64_t pagesPagedOut_ = 0;
    int64_t pagesFreed_ = 0;
    int64_t pagesScanned_ = 0;
    int64_t freeRealMemory_ = 0;
    double hierarchicalLevelDelay_ = 0;
    int64_t largePageFree_ = 0;
    int startdMicrosecTime_ = 0;

    std::vector<string> aliases_;
    string address_;
    int public_ = 0;
    int fenced_ = 0;
    int cpus_ = 0;
    std::vector<string> features_;
    string machineGroup_;
    int scheddState_ = 0;
    int allResources_ = 0;
    double machineSpeed_ = 0;
    int64_t realMemory_ = 0;
    string subnet_;
    int64_t swapSpace_ = 0;
    int64_t largePageSize_ = 0;
    int64_t largePageRealMemory_ = 0;
    int64_t totalRealMemory_ = 0;
    int64_t largePageCount_ = 0;
    int rdmaCount_ = 0;
    CountedList<ZqAdapter> adapters_;
    CountedList<ZqResource> resources_;
    CpuInventory cpuInventory_;

    SimpleVector<string> stepList_{0, 5};
    int heartbeatStatus_ = 0;
    Semaphore configCountLock_{1, 0};
    int configCount_ = 0;
};
