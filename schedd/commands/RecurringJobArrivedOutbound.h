// RecurringJobArrived (171): a recurring reservation-bound job is handed
// to the central manager again. The manager answers the binding id of the
// job's next reservation, which every step of the job takes in its
// reservation id, then an acknowledgement.
#pragma once

#include "runtime/base/String.h"
#include "schedd/commands/JobArrivedOutbound.h"

class RecurringJobArrivedOutboundTransaction : public JobReportOutboundTransaction {
  public:
    explicit RecurringJobArrivedOutboundTransaction(ScheddJob *record)
        : JobReportOutboundTransaction(171, record) {}
    void do_command() override;
    int reInit(int attempts) override;

    // The reservation id after the binding: what old holds before its last
    // "r" (nothing when it has none or begins with it), then "r." and the
    // binding id. *loc gets the position of that "r" (-1 for none).
    static string newReservationId(const string &old, int binding, int *loc = nullptr);

  private:
    // Every step takes the id and is stored; a failed store is logged and
    // the walk goes on.
    void giveStepsReservation(const string &id);
};
