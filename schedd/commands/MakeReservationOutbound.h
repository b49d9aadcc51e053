// MakeReservation (123) forwarded to the central manager: the request as
// the client sent it and this daemon completed it; the manager's result
// code goes to the requester, who waits for it. Three attempts in all;
// a request the manager never answered ends with -8.
#pragma once

#include <condition_variable>
#include <mutex>

#include "runtime/net/TransAction.h"

class ZqMakeReservationParms;

// What the requester waits on: posted once, by the transaction's end.
class ReservationResult {
  public:
    void post(int code);
    int wait();

  private:
    std::mutex lock_;
    std::condition_variable posted_;
    bool done_ = false;
    int code_ = 0;
};

class MakeReservationOutboundTransaction : public OutboundTransAction {
  public:
    static constexpr int kNoAnswer = -8;

    MakeReservationOutboundTransaction(ZqMakeReservationParms *request, ReservationResult *result);
    ~MakeReservationOutboundTransaction() override;
    void do_command() override;
    int reInit(int attempts) override;

  private:
    string name() const;

    ZqMakeReservationParms *request_;  // the requester's
    ReservationResult *result_;
    int tries_ = 0;
    int triesLimit_ = 2;
    int rc_ = kNoAnswer;
};
