// Reading the daemon's state from outside: the job query (31), answered
// with the routed jobs, and the history transfer (49), which hands the job
// or reservation history file to the accounting merge and truncates it
// once the requester says it has the file.
#pragma once

#include <vector>

#include "runtime/model/QueryParms.h"
#include "schedd/commands/ScheddTransActions.h"

class ScheddJob;

class QueryInboundTransaction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    ~QueryInboundTransaction() override;
    void do_command() override;
    int validateFailure() override;
    // With the step-id query, of a job only the named steps go out.
    int enableRoute(Element *element) override;

    QueryParms *parms() const { return parms_; }
    const std::vector<string> &stepIds() const { return stepIds_; }

  private:
    void queryAll();
    void queryByUser();
    void queryById();
    // Routes each job under its share lock and drops its reference.
    void sendJobs(const std::vector<ScheddJob *> &jobs, const char *label);
    // The requester's claimed user is the one the connection proved; the
    // refusal is logged.
    bool requesterProved();

    QueryParms *parms_ = nullptr;
    std::vector<string> stepIds_;
};

class GetHistoryInboundTransaction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
    int validateFailure() override;
};
