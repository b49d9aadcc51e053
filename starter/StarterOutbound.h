// The transactions the starter sends: to its execution daemon (129, 88,
// 63, 117) and to the step's job-queue daemon (81). Each is carried out
// before the sending call returns (one thread), and its outcome is the
// starter's return code.
#pragma once

#include <vector>

#include "runtime/base/String.h"
#include "runtime/net/TransAction.h"

class Credential;
class JobMgr;
class Job;
class Step;

// The retry rule of the starter's own transactions: up to maxRetries more
// tries on one channel; a Unix path that is used up asks for TCP.
class StarterOutboundTransaction : public OutboundTransAction {
  public:
    StarterOutboundTransaction(int number, const char *name, int maxRetries = 3);
    int reInit(int attempts) override;
    const char *name() const { return name_; }

  protected:
    // Logs text when it is not null and fails the attempt.
    void failed(const char *format);
    const char *name_;
    int failures_ = 0;
    int maxRetries_;
};

class AvailableStarterOutboundTransaction : public StarterOutboundTransaction {
  public:
    AvailableStarterOutboundTransaction();
    void do_command() override;
};

class SendJobStepOutboundTransaction : public StarterOutboundTransaction {
  public:
    SendJobStepOutboundTransaction(const string &stepId, Job *job);
    void do_command() override;

  private:
    string stepId_;
    Job *job_;
};

class UserTasksTerminatedOutboundTransaction : public StarterOutboundTransaction {
  public:
    explicit UserTasksTerminatedOutboundTransaction(const string &stepId);
    void do_command() override;

  private:
    string stepId_;
};

class GetCredentialsOutboundTransaction : public StarterOutboundTransaction {
  public:
    GetCredentialsOutboundTransaction(Credential *credential, const string &stepId);
    void do_command() override;

  private:
    Credential *credential_;
    string stepId_;
};

// The step's executable (59) from the job-queue daemon, written into a
// file the caller opened as the user.
class GetExecutableOutboundTransaction : public StarterOutboundTransaction {
  public:
    GetExecutableOutboundTransaction(const string &stepId, int fd, const string &path,
                                     string &error);
    void do_command() override;

  private:
    string stepId_;
    int fd_;
    string path_;
    string &error_;
};

// The step's status (63), encoded when made: what is sent, also later or
// again, is the step as it was then.
class StarterStatusOutboundTransaction : public OutboundTransAction {
  public:
    StarterStatusOutboundTransaction(Step *step, JobMgr *mgr);
    void do_command() override;
    int reInit(int attempts) override;
    bool buffered() const { return buffered_; }

  private:
    Step *step_;
    JobMgr *mgr_;
    string stepId_;
    const char *stateName_ = "";
    std::vector<char> buffer_;
    bool buffered_ = false;
    int ack_ = -1;
    int failures_ = 0;
    int maxRetries_ = 3;
};
