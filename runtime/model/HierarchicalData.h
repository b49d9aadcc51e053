// The payloads of a hierarchical communique (runtime/net/
// HierarchicalCommunique.h): what travels down the tree of execution
// daemons and is delivered on every node. HierarchicalData is the
// base (a reference-counted Context); HierJobCmd, HierMasterPort and
// JobStartOrder are the three payloads, each made through its factory
// pointer so that a daemon receives its own subclass.
//
// A payload also carries the destinations that could not be reached, each
// with an error code, so that the failures found anywhere in the tree come
// back to the originator's payload (reportFailure).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "lib/Vector.h"
#include "runtime/model/Context.h"

class Job;

class HierarchicalCommunique;
class Semaphore;

// Error codes of a failed destination (bits).
enum HierarchicalError : int {
    // The node was not reached: no connection, or the communique was not
    // sent or not acknowledged.
    HIC_CANNOT_CONNECT = 0x4,
    // The node has no data for the payload's step (its completion word).
    HIC_NO_DATA = 0x8,
    HIC_DELIVERY_FAILED = 0x20,  // the node received it but could not deliver it
};

// Specification codes of the payload fields.
inline constexpr ZQ_Specification HIC_SPEC_FAILED_NAMES = ZQ_Specification(110001);
inline constexpr ZQ_Specification HIC_SPEC_FAILED_CODES = ZQ_Specification(110002);
inline constexpr ZQ_Specification JSO_SPEC_STEP_ID = ZQ_Specification(111001);
inline constexpr ZQ_Specification JSO_SPEC_JOB = ZQ_Specification(111002);
// The scale-across buffers of a job dispatched across clusters: its job
// map and its credential map, each a counted byte buffer.
inline constexpr ZQ_Specification JSO_SPEC_JOB_MAP = ZQ_Specification(111004);
inline constexpr ZQ_Specification JSO_SPEC_CREDENTIAL_MAP = ZQ_Specification(111005);
inline constexpr ZQ_Specification HJC_SPEC_STEP_ID = ZQ_Specification(112001);
inline constexpr ZQ_Specification HJC_SPEC_COMMAND = ZQ_Specification(112002);
inline constexpr ZQ_Specification HJC_SPEC_DISPATCH_TIME = ZQ_Specification(112003);
inline constexpr ZQ_Specification HJC_SPEC_FAILED_NODES = ZQ_Specification(112004);
inline constexpr ZQ_Specification HJC_SPEC_PREEMPT = ZQ_Specification(112005);
inline constexpr ZQ_Specification HJC_SPEC_VALUE = ZQ_Specification(112006);
inline constexpr ZQ_Specification HJC_SPEC_VALUE_PRESENT = ZQ_Specification(112007);
inline constexpr ZQ_Specification HMP_SPEC_STEP_ID = ZQ_Specification(113001);
inline constexpr ZQ_Specification HMP_SPEC_PORT = ZQ_Specification(113002);
inline constexpr ZQ_Specification HMP_SPEC_HOST = ZQ_Specification(113003);

class HierarchicalData : public Context {
  public:
    HierarchicalData();
    ~HierarchicalData() override;

    virtual void destroy() {}
    // The failures of the communique are known (getErrorMachine); the base
    // does nothing.
    virtual void reportFailure() {}
    // Delivers the payload on this node. done is released (v) when the
    // delivery is over; completion is the payload's answer word, read once
    // done is released. The answer is nonzero when the payload was taken.
    // The base only releases done.
    virtual int deliver(Semaphore *done, int &completion, HierarchicalCommunique &communique);
    virtual int enableRoute() { return 1; }

    // The failed destinations: the i-th (from 0) in name and code; 0 when
    // there is no i-th.
    int getErrorMachine(int i, string &name, int &code) const;
    int errorMachineCount() const { return static_cast<int>(errors_.size()); }
    void addErrorMachine(const string &name, int code);
    void clearErrorMachines() { errors_.clear(); }

    // The text of an error code.
    static string &hicErrorString(int code, string &text);

    int encode(ZqStream &s) override;
    int insert(ZQ_Specification spec, Element *v) override;

  private:
    std::vector<std::pair<string, int>> errors_;
    std::vector<string> pendingNames_;  // failed names read before their codes
};

class HierJobCmd : public HierarchicalData {
  public:
    // Makes the job commands of this process; daemons point it at their own
    // subclass. Null makes plain commands.
    using AllocFcn = HierJobCmd *(*)();
    static AllocFcn _allocFcn;
    static HierJobCmd *createHierJobCmd();

    HierJobCmd();
    ~HierJobCmd() override;
    int sub_type() const override { return ZQ_TYPE_HIER_JOB_CMD; }
    const char *type_name() const override { return "HierJobCmd"; }
    int encode(ZqStream &s) override;
    int insert(ZQ_Specification spec, Element *v) override;

    string stepId;
    int command = 0;
    int64_t dispatchTime = 0;
    Vector<string> *failedNodes = nullptr;  // owned; null when none
    int preempt = 0;
    int value = 0;
    int valuePresent = 0;
};

class HierMasterPort : public HierarchicalData {
  public:
    using AllocFcn = HierMasterPort *(*)();
    static AllocFcn _allocFcn;
    static HierMasterPort *createHierMasterPort();

    int sub_type() const override { return ZQ_TYPE_HIER_MASTER_PORT; }
    const char *type_name() const override { return "HierMasterPort"; }
    int encode(ZqStream &s) override;
    int insert(ZQ_Specification spec, Element *v) override;

    string stepId;
    int masterPort = -1;
    string masterHost;
};

// A start order: the step id and the job to start (the order holds one
// reference on the job).
class JobStartOrder : public HierarchicalData {
  public:
    // Makes the start orders of this process; daemons point it at their
    // own subclass. Null makes plain orders.
    using AllocFcn = JobStartOrder *(*)(int);
    static AllocFcn _allocFcn;
    static JobStartOrder *createJobStartOrder(int flag);

    explicit JobStartOrder(int orderFlag = 0) : flag(orderFlag) {}
    ~JobStartOrder() override;
    int sub_type() const override { return ZQ_TYPE_JOB_START_ORDER; }
    const char *type_name() const override { return "JobStartOrder"; }
    int encode(ZqStream &s) override;
    int insert(ZQ_Specification spec, Element *v) override;

    Job *job() const { return job_; }
    void setJob(Job *job);

    int flag;
    string stepId;

  private:
    Job *job_ = nullptr;
};
