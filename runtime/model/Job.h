// Job: a job of a job-queue daemon, holding its steps in order. A job is
// named by the daemon's host and the job number (host.number); its steps
// by host.number.step.
#pragma once

#include "lib/UiList.h"
#include "runtime/model/Step.h"

// Specification codes of the job fields.
inline constexpr ZQ_Specification ZQ_JobId = ZQ_Specification(22001);
inline constexpr ZQ_Specification ZQ_JobNumber = ZQ_Specification(22002);
inline constexpr ZQ_Specification ZQ_JobScheddHost = ZQ_Specification(22003);
inline constexpr ZQ_Specification ZQ_JobSteps = ZQ_Specification(22004);
inline constexpr ZQ_Specification ZQ_JobKind = ZQ_Specification(22005);
inline constexpr ZQ_Specification ZQ_JobSchedulerId = ZQ_Specification(22006);
inline constexpr ZQ_Specification ZQ_JobSubmitHost = ZQ_Specification(22007);
inline constexpr ZQ_Specification ZQ_JobApiPort = ZQ_Specification(22008);

class Job : public Context {
  public:
    // Job kinds.
    static constexpr int BATCH = 0;
    // Submitted through the programming interface by a process that listens
    // on a port of its submitting host for the states of its steps.
    static constexpr int INTERACTIVE = 1;

    // Makes the job objects of this process; daemons point it at their own
    // subclass. Null makes plain jobs.
    using AllocFcn = Job *(*)();
    static AllocFcn _allocFcn;
    static Job *createJob();

    Job();
    ~Job() override;

    int sub_type() const override { return ZQ_TYPE_JOB; }
    const char *type_name() const override { return "Job"; }

    const string &id() const { return id_; }
    // Gives the job an id of its own, which resmgrjobid keeps.
    void setId(const string &id);
    int number() const { return number_; }
    void setNumber(int number) { number_ = number; }
    // The host of the job-queue daemon that owns the job.
    const string &scheddHost() const { return scheddHost_; }
    void setScheddHost(const string &host) { scheddHost_ = host; }

    int kind() const { return kind_; }
    void setKind(int kind) { kind_ = kind; }
    bool isInteractive() const { return kind_ == INTERACTIVE; }
    // The scheduler the job was submitted for; empty for the built-in one.
    const string &schedulerId() const { return schedulerId_; }
    void setSchedulerId(const string &id) { schedulerId_ = id; }
    // The host the job was submitted from and, for an interactive job, the
    // port its submitting process listens on.
    const string &submitHost() const { return submitHost_; }
    void setSubmitHost(const string &host) { submitHost_ = host; }
    int apiPort() const { return apiPort_; }
    void setApiPort(int port) { apiPort_ = port; }
    // The job lock, for holders that trace their own lock lines.
    Semaphore &jobLock() { return objectLock_; }

    // The resource manager's id of the job: the job id, "@" and the host.
    // A job without an id of its own takes host.number as its id first.
    string resmgrjobid();

    // Appends the step (the job takes a reference and becomes the step's
    // job); a step without an id is named host.number.step.
    void addStep(Step *step);
    int stepCount() const { return steps_.count(); }
    // The job's steps in order, over the caller's cursor.
    Step *getFirstJobStep(JobStep::Cursor &cursor);
    Step *getNextJobStep(JobStep::Cursor &cursor);

    // Traced with "+REF(JOB)" and "-REF(JOB)", naming the job as its id
    // followed by its address in parentheses.
    int get_ref(const char *label) override;
    int rel_ref(const char *label) override;

    // Tagged form: id, number, host, then the steps (ZQ_JobSteps, an XDR
    // int count and each step as an element). Untagged form: the same
    // fields and each step's untagged form.
    int encode(ZqStream &s) override;
    int decode(ZQ_Specification spec, ZqStream &s) override;
    Element *fetch(ZQ_Specification spec) override;
    int insert(ZQ_Specification spec, Element *v) override;
    int routeFastPath(ZqStream &s) override;

    // Bound on the steps one decoded job may carry.
    static constexpr int kMaxSteps = 1 << 16;

  private:
    string traceName() const;
    void releaseSteps();
    int routeStepCount(ZqStream &s, int &count);

    string id_;
    bool ownId_ = false;
    int number_ = 0;
    string scheddHost_;
    int kind_ = BATCH;
    string schedulerId_;
    string submitHost_;
    int apiPort_ = 0;
    UiList<Step> steps_;  // one reference on each
};
