// HeartbeatStatus (206): the machines whose interfaces changed state, to
// the central manager or the resource manager. The request is one counted
// byte buffer holding the number of machines, then each machine's name and
// the machine as an element (its adapters and, in one field, the heartbeat
// states of its interfaces); the reply is one int, not examined.
#pragma once

#include <vector>

#include "regmgr/AdapterStatusTree.h"
#include "runtime/net/TransAction.h"
#include "runtime/sync/Thread.h"

class SendHeartbeatStatus : public OutboundTransAction {
  public:
    // The report of the machines the changes name (each once, unknown
    // names skipped), for target kind 3 or 12.
    SendHeartbeatStatus(const std::vector<AdapterStatusTree::Change> &changes, int target);
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override;
    // Whether every machine went into the buffer; a report that could not
    // be buffered whole is never sent.
    bool complete() const { return complete_; }

    // The buffer of the machines named, as it is sent.
    static bool buffer(const std::vector<AdapterStatusTree::Change> &changes, std::vector<char> &out);

  private:
    const char *targetName() const;

    std::vector<char> buffer_;
    bool complete_ = false;
};
