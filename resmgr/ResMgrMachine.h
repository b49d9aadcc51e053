// ResMgrMachine: the resource manager's record of one machine of the
// cluster: the status flags its daemons' reports set and clear, and the
// configured ConsumableCpus amount that limits what a report may set.
// Every machine object of the resource manager is one
// (ResMgrDaemon::allocResMgrMachine).
//
// The record's lock guards its fields. Changes of a job-queue daemon's
// state that queue work or events run under the daemon's Update Queues
// lock, taken before the machine lock; code that finds it needs that lock
// while holding the machine lock lets the machine lock go, takes both in
// order and decides again on the fields as they are then.
#pragma once

#include <cstdint>
#include <memory>

#include "regmgr/HeartbeatStatus.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/sync/Semaphore.h"

class MachineQueue;
class OutboundTransAction;
class RmEvent;
class ZqMachineGroupInstance;
class ZqMachineStanza;
class ZqStream;

class ResMgrMachine : public ZqMachine {
  public:
    // Status flag bits.
    static constexpr uint32_t kConnected = 0x001;
    static constexpr uint32_t kScheddUp = 0x002;
    static constexpr uint32_t kStartdUp = 0x004;
    static constexpr uint32_t kRegionMgrAlive = 0x010;
    static constexpr uint32_t kSendAllPending = 0x020;
    static constexpr uint32_t kCreated = 0x100;
    static constexpr uint32_t kReported = 0x200;
    // The job-queue daemon state number this daemon writes for a daemon it
    // considers down.
    static constexpr int kScheddDownState = 7;

    // The consumable resources ENFORCED_RESOURCES may name, as bits.
    static constexpr unsigned kEnforceCpus = 0x1;
    static constexpr unsigned kEnforceMemory = 0x2;
    static constexpr unsigned kEnforceVirtualMemory = 0x4;
    static constexpr unsigned kEnforceLargePageMemory = 0x8;
    // The bit of a resource name, 0 for another name.
    static unsigned enforcedResourceBit(const string &name);

    ResMgrMachine();
    ~ResMgrMachine() override;

    // The machine lock, traced with the caller's label.
    void lock(const char *label);
    void readLock(const char *label);
    void unlock(const char *label);

    uint32_t flags() const { return flags_; }
    bool has(uint32_t bit) const { return (flags_ & bit) != 0; }
    void setFlag(uint32_t bit, bool on) { flags_ = on ? (flags_ | bit) : (flags_ & ~bit); }
    void set_connected(int on) { setFlag(kConnected, on != 0); }
    uint32_t consumableCpusInitial() const { return consumableCpusInitial_; }
    int64_t reportTime() const { return reportTime_; }
    void stampReport();

    // Takes what the machine's stanza configures: its consumable resources
    // (in place of those held), whether it takes part in enforcement and
    // its machine group (machine lock held).
    void configure(const ZqMachineStanza &stanza);
    bool resourceEnforcement() const { return resourceEnforcement_; }
    // Start-of-day values (machine lock held).
    void resdInit(const string &name);
    // Apply a report; each answers the decode result.
    int scheddInfo(ZqStream &stream);
    int startdInfo(ZqStream &stream);
    // Reads the machine group instance ahead of a StartdInfo's machine and
    // keeps the machine in its group's instance that is like it; answers
    // the decode result.
    int receive_machine_group_instance(ZqStream &stream);
    // The last notice of the region manager running on this machine (the
    // region manager alive flag says whether it counts).
    int64_t regionMgrTime() const { return regionMgrTime_; }
    void stampRegionMgr() { regionMgrTime_ = static_cast<int64_t>(time(nullptr)); }
    // The heartbeat states of the machine's interfaces as the region manager
    // last reported them, by address (machine lock held).
    void takeInterfaceStates(const AdapterHeartbeatField::States &states);
    // Every interface known to a region manager, and every one of the
    // adapter list with an address (and a netmask, when asked), to state.
    void setInterfaceStates(int state, bool needNetmask);
    // Logs each interface's state (the general category).
    void traceInterfaceStates() const;
    // The machine's instance with a reference for the caller, or null.
    ZqMachineGroupInstance *machineGroupInstance();
    // The SendAllAdapters report on the machine's own queue.
    void sendAllAdapters(ZqStream &stream);

    // Job-queue daemon state (Update Queues and machine locks held).
    void schedd_reset(int code);
    void schedd_down();
    // The whole machine is gone (machine lock held).
    void machine_down();
    void schedd_up();
    bool check_schedd();

    // Hands t to the machine's own queue, which runs the local twins of
    // the reports in arrival order; nonzero when queued.
    int queueLocal(OutboundTransAction *t);
    // Waits (a bounded time) until the reports queued before now have been
    // applied, so that a shutdown never overtakes a report sent before it.
    void waitReportsApplied();
    // Hands t to the machine's job-queue daemon; nonzero when queued.
    int queueSchedd(OutboundTransAction *t);

  private:
    // The adapters a report named are current.
    void confirmAdapters();
    // Applies the consumable resources of a StartdInfo report (machine
    // lock held).
    void consumables();

    Semaphore machineLock_{1, 0};
    uint32_t flags_ = kCreated;
    uint32_t consumableCpusInitial_ = 0;
    bool resourceEnforcement_ = true;
    // The machine group of the machine's stanza; empty until configured.
    string machineGroup_;
    ZqMachineGroupInstance *groupInstance_ = nullptr;
    int64_t reportTime_ = 0;
    int64_t regionMgrTime_ = 0;
    AdapterHeartbeatField::States interfaceStates_;
    MachineQueue *ownQueue_ = nullptr;
};

// Takes the event and hands it to every registration, under the
// "scheduler_registrations" write lock; in a process without the daemon
// the event goes.
void queueResMgrEvent(RmEvent *event);
