// The reservation transactions: MakeReservation (123) from a client, and
// from the configured central manager only ChangeReservation (124),
// RemoveReservation (125), JobBind (126) and SendAllReservations (131).
#pragma once

#include "schedd/commands/ScheddTransActions.h"

class MakeReservationInboundTransaction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class ChangeReservationInboundTransaction : public InboundCmTransAction {
  public:
    using InboundCmTransAction::InboundCmTransAction;
    void do_command() override;
};

class RemoveReservationInboundTransaction : public InboundCmTransAction {
  public:
    using InboundCmTransAction::InboundCmTransAction;
    void do_command() override;

  private:
    void answer(int value);
};

class JobBindInboundTransaction : public InboundCmTransAction {
  public:
    using InboundCmTransAction::InboundCmTransAction;
    void do_command() override;
};

class SendAllReservationsInboundTransaction : public InboundCmTransAction {
  public:
    using InboundCmTransAction::InboundCmTransAction;
    // What is queued towards the central manager goes first.
    void log_trans_start() override;
    void do_command() override;
};
