// The resource manager's queries: jobs (31, and 147 from a job-queue
// daemon's command) from the job and step store, machines (32) and regions
// (207) from the machine records and the cluster configuration, and the
// machines whose job-queue daemon runs (14). Each reply is a sequence of
// elements closed by the ending integer.
#pragma once

#include <vector>

#include "resmgr/commands/UserCommand.h"
#include "runtime/sync/Thread.h"

class Job;

class QueryJobs : public UserCommand {
  public:
    using UserCommand::UserCommand;
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override;
    int validateFailure() override;
    int check_step(Step *) override {
        matched_ = 1;
        return 1;
    }
    int enableRoute(Element *e) override;
    Vector<int> *specificationVector() override { return nullptr; }

  private:
    // Every stored step the filters of the request take, referenced.
    std::vector<Step *> selectedSteps();
    void scanStepIds(std::vector<Step *> &out);
    void scanJobIds(std::vector<Step *> &out);
    // Sends the jobs of the steps, each with only those steps; 1 when all
    // went.
    int routeJobList(const std::vector<Step *> &steps);
    void sendEveryJob();
    int check_job(Job *job);
    int routeJob(Job *job, uint32_t routeFlag);

    int flags_ = 0;
    int matched_ = 0;
    std::vector<string> routeNames_;
};

class QueryMachines : public UserCommand {
  public:
    using UserCommand::UserCommand;
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override;
};

class QueryRegions : public UserCommand {
  public:
    using UserCommand::UserCommand;
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override;
};

class GetActiveScheddsInboundTransaction : public UserCommand {
  public:
    using UserCommand::UserCommand;
    void do_command() override;
};

// Releases one reference of every step.
void release_refs(std::vector<Step *> &steps);
