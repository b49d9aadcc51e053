// RegMgrMachine: the region manager's machine object. Beside the fields of
// every machine it carries, while a heartbeat status report is built, the
// heartbeat states of its interfaces, which its encoding adds as one field
// (AdapterHeartbeatField) for the managers.
#pragma once

#include <mutex>

#include "regmgr/HeartbeatStatus.h"
#include "runtime/model/ZqMachine.h"

class RegMgrMachine : public ZqMachine {
  public:
    RegMgrMachine() = default;

    // The machine lock, guarding the fields and the adapter list.
    void lock() { machineLock_.lock(); }
    void unlock() { machineLock_.unlock(); }

    void setInterfaceStates(AdapterHeartbeatField::States states) { states_ = std::move(states); }

    int encode(ZqStream &s) override;
    Element *fetch(ZQ_Specification spec) override;

  private:
    std::mutex machineLock_;
    AdapterHeartbeatField::States states_;
};
