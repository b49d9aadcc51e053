// ZqMachine: the fields of a cluster machine, with setters that record in
// the machine's changed-field set which fields changed since the set was
// last cleared, so that a report can carry only those.
#pragma once

#include <cstdint>

#include "lib/Vector.h"
#include "runtime/model/BitVector.h"
#include "runtime/model/Machine.h"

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

class ZqMachine : public Machine {
  public:
    // The range of codes the changed-field set covers unless a subclass
    // gives it another one.
    static constexpr int kFirstChangedField = 25001;
    static constexpr int kChangedFieldCount = 200;

    explicit ZqMachine(const string &name = string());
    ~ZqMachine() override;

    int sub_type() const override { return ZQ_TYPE_MACHINE; }
    const char *type_name() const override { return "ZqMachine"; }

    // Tagged form: the name and every field below.
    int encode(ZqStream &s) override;
    Element *fetch(ZQ_Specification spec) override;
    int insert(ZQ_Specification spec, Element *v) override;
    // Untagged form: the name, then the fields in the order of their codes.
    int routeFastPath(ZqStream &s) override;

    BitVector &changedFields() { return changedFields_; }
    const BitVector &changedFields() const { return changedFields_; }

    // Each setter stores a value that differs from the stored one and
    // records its code in the changed-field set; an equal value changes
    // nothing and records nothing.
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
    void set_free_real_memory(int64_t v) { setField(freeRealMemory_, v, ZQ_MachineFreeRealMemory); }
    // A delay not above 0 is stored as 0.
    void set_hierarchical_level_delay(double v) {
        setField(hierarchicalLevelDelay_, v > 0 ? v : 0.0, ZQ_MachineHierarchicalLevelDelay);
    }
    void set_large_page_free(int64_t v) { setField(largePageFree_, v, ZQ_MachineLargePageFree); }
    void set_startd_microsec_time(int v) {
        setField(startdMicrosecTime_, v, ZQ_MachineStartdMicrosecTime);
    }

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
    // Copies the setter fields of other through the setters.
    void takeFieldsFrom(const ZqMachine &other);

    struct Field;
    static const Field *findField(ZQ_Specification spec);
    template <auto Member, auto Setter>
    static Field makeField(ZQ_Specification code);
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

    SimpleVector<string> stepList_{0, 5};
    int heartbeatStatus_ = 0;
};
