// The orders the master passes on to the daemons after a Control command:
// drain, resume, flush, suspend, class drain and resume, capture and dump
// logs. Each is one stream record; those that carry the Control record
// hold their own reference to it.
#pragma once

#include "runtime/model/QueryParms.h"
#include "runtime/net/TransAction.h"

// An order with an empty body (the end of record only).
class EmptyOrder : public OutboundTransAction {
  public:
    explicit EmptyOrder(int number) : OutboundTransAction(number, ZQ_SOCKET_STREAM) {}
    void do_command() override;
};

class DrainCommand : public EmptyOrder {
  public:
    DrainCommand() : EmptyOrder(45) {}
};

class ResumeCommand : public EmptyOrder {
  public:
    ResumeCommand() : EmptyOrder(46) {}
};

class FlushCommand : public EmptyOrder {
  public:
    FlushCommand() : EmptyOrder(47) {}
};

class SuspendCommand : public EmptyOrder {
  public:
    SuspendCommand() : EmptyOrder(48) {}
};

// A failed dump-logs order is dropped.
class DumplogsCommand : public EmptyOrder {
  public:
    DumplogsCommand() : EmptyOrder(170) {}
    int reInit(int) override { return kGiveUp; }
};

// An order that carries the Control record, routed, then the end of record
// (only when the record went).
class RecordOrder : public OutboundTransAction {
  public:
    RecordOrder(int number, ControlParms *record);
    ~RecordOrder() override;
    void do_command() override;

  private:
    ControlParms *record_;
};

class DrainClassCommand : public RecordOrder {
  public:
    explicit DrainClassCommand(ControlParms *record) : RecordOrder(85, record) {}
};

class ResumeClassCommand : public RecordOrder {
  public:
    explicit ResumeClassCommand(ControlParms *record) : RecordOrder(86, record) {}
};

class AcctEventCommand : public RecordOrder {
  public:
    explicit AcctEventCommand(ControlParms *record) : RecordOrder(61, record) {}
};
