// RESD_Notify (193) to the master of the machine this daemon runs on: an
// empty record telling it that the resource manager runs here.
#pragma once

#include "runtime/net/TransAction.h"
#include "runtime/sync/Thread.h"

class RESDnotifyTxOut : public OutboundTransAction {
  public:
    RESDnotifyTxOut() : OutboundTransAction(193, ZQ_SOCKET_STREAM) {}
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override {
        stream_->encode();
        status_ = stream_->endofrecord(1) ? 1 : 0;
    }
};
