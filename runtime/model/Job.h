// Job: a job of a job-queue daemon, holding its steps in order. A job is
// named by the daemon's host and the job number (host.number); its steps
// by host.number.step. It carries its owner's credential, the credential
// it was submitted with, and, for a job of a multicluster configuration,
// its cluster information.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/UiList.h"
#include "runtime/model/ClusterInfo.h"
#include "runtime/model/Step.h"
#include "runtime/security/Credential.h"

// Specification codes of the job fields.
inline constexpr ZQ_Specification ZQ_JobId = ZQ_Specification(22001);
inline constexpr ZQ_Specification ZQ_JobNumber = ZQ_Specification(22002);
inline constexpr ZQ_Specification ZQ_JobScheddHost = ZQ_Specification(22003);
inline constexpr ZQ_Specification ZQ_JobSteps = ZQ_Specification(22004);
inline constexpr ZQ_Specification ZQ_JobKind = ZQ_Specification(22005);
inline constexpr ZQ_Specification ZQ_JobSchedulerId = ZQ_Specification(22006);
inline constexpr ZQ_Specification ZQ_JobSubmitHost = ZQ_Specification(22007);
inline constexpr ZQ_Specification ZQ_JobApiPort = ZQ_Specification(22008);
inline constexpr ZQ_Specification ZQ_JobName = ZQ_Specification(22009);
inline constexpr ZQ_Specification ZQ_JobQueueKey = ZQ_Specification(22010);
inline constexpr ZQ_Specification ZQ_JobType = ZQ_Specification(22011);
inline constexpr ZQ_Specification ZQ_JobSubmitTime = ZQ_Specification(22012);
inline constexpr ZQ_Specification ZQ_JobRequeue = ZQ_Specification(22013);
inline constexpr ZQ_Specification ZQ_JobManager = ZQ_Specification(22014);
inline constexpr ZQ_Specification ZQ_JobExecutables = ZQ_Specification(22015);
inline constexpr ZQ_Specification ZQ_JobCredential = ZQ_Specification(22016);
inline constexpr ZQ_Specification ZQ_JobSubmittingCredential = ZQ_Specification(22017);
inline constexpr ZQ_Specification ZQ_JobClusterInfo = ZQ_Specification(22018);
inline constexpr ZQ_Specification ZQ_JobClusterOutputLocal = ZQ_Specification(22019);
inline constexpr ZQ_Specification ZQ_JobClusterOutputRemote = ZQ_Specification(22020);

class Job : public Context {
  public:
    // Job kinds.
    static constexpr int BATCH = 0;
    // Submitted through the programming interface by a process that listens
    // on a port of its submitting host for the states of its steps.
    static constexpr int INTERACTIVE = 1;

    // Job types.
    static constexpr int TYPE_BATCH = 0;
    static constexpr int TYPE_PARALLEL = 1;
    static constexpr int TYPE_PVM = 2;
    static constexpr int TYPE_NQS = 3;

    // Makes the job objects of this process; daemons point it at their own
    // subclass. Null makes plain jobs.
    using AllocFcn = Job *(*)();
    static AllocFcn _allocFcn;
    static Job *createJob();

    Job();
    ~Job() override;
    // A new job through _allocFcn with one reference for the caller.
    static Job *createNew(const char *label);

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
    const string &name() const { return name_; }
    void setName(const string &name) { name_ = name; }
    // The key the job is kept under in the job queue and its spool files
    // are named by: the job number unless the job was given a key of its
    // own (a job from another cluster or a moved spool).
    int jobQueueKey() const { return jobQueueKey_ > 0 ? jobQueueKey_ : number_; }
    void setJobQueueKey(int key) { jobQueueKey_ = key; }
    int jobType() const { return jobType_; }
    void setJobType(int type) { jobType_ = type; }
    // Seconds since the epoch.
    int64_t submitTime() const { return submitTime_; }
    void setSubmitTime(int64_t t) { submitTime_ = t; }
    // Set: a rejected or vacated step is removed instead of requeued.
    int requeue() const { return requeue_; }
    void setRequeue(int flag) { requeue_ = flag; }
    // The host of the job's job manager (the host that manages its steps).
    const string &jobManager() const { return jobManager_; }
    void setJobManager(const string &host) { jobManager_ = host; }
    // The number of executables spooled with the job.
    int executables() const { return executables_; }
    void setExecutables(int count) { executables_ = count; }

    // The cluster output-file statements, one entry of each list per
    // statement: the path the job leaves a file under (remote) and the path
    // it is to be copied to once the job has ended (local).
    std::vector<string> clusterOutputLocal;
    std::vector<string> clusterOutputRemote;

    // The owner's credential: takes a reference on the new one, then
    // releases the one held before. Null until one is given. With the
    // process's credential pool on (CredentialPool), the job holds the
    // pool's credential of the same identity instead, shared with other
    // jobs: what credential() answers is then never changed in place.
    Credential *credential() const { return credential_; }
    void credential(Credential &credential);
    // The credential the job was submitted with, held the same way. Read
    // as equal to the owner's (most often it is), it is the owner's object.
    Credential *submittingCredential() const { return submittingCredential_; }
    void submittingCredential(Credential &credential);
    // The owner's user name, empty without a credential.
    string userName() const;

    // The cluster information of a multicluster job, owned; null for none.
    ClusterInfo *clusterInfo() const { return clusterInfo_; }
    void setClusterInfo(ClusterInfo *info);
    // The job lock, for holders that trace their own lock lines.
    Semaphore &jobLock() { return objectLock_; }

    // The resource manager's id of the job: the job id, "@" and the host.
    // A job without an id of its own takes host.number as its id first.
    string resmgrjobid();

    // Appends the step (the job takes a reference and becomes the step's
    // job); a step without an id is named host.number.step.
    void addStep(Step *step);
    // Takes the step out of the job (its reference with it); false when
    // the step is not the job's.
    bool removeStep(Step *step);
    int stepCount() const { return steps_.count(); }
    // The job's steps in order, over the caller's cursor.
    Step *getFirstJobStep(JobStep::Cursor &cursor);
    Step *getNextJobStep(JobStep::Cursor &cursor);

    // Traced with "+REF(JOB)" and "-REF(JOB)", naming the job as its id
    // followed by its address in parentheses.
    int get_ref(const char *label) override;
    int rel_ref(const char *label) override;

    // Tagged form: the fields (those of the routing transaction's
    // specification vector when it names any), the credentials and the
    // cluster information when there are some, then the steps (ZQ_JobSteps,
    // an XDR int count and each step the routing transaction admits, as an
    // element). Untagged form: the same in a fixed order, each part behind
    // a presence word, each step in its untagged form. In the job-queue
    // route context the steps stay out: the job queue keeps each step in a
    // record of its own. Each step is written under its shared lock, so the
    // writer holds no lock of the job's steps (docs/architecture.md, the
    // lock rules).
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
    int encodeSteps(ZqStream &s);
    int decodeSteps(ZqStream &s);
    int routeStepsFastPath(ZqStream &s);
    int routePartsFastPath(ZqStream &s);
    // With pooled set and the process's credential pool on, the slot holds
    // the pool's credential of that identity instead.
    static void hold(Credential *&slot, Credential *credential, const char *label,
                     bool pooled = true);
    // Before a credential is read in place: one held elsewhere too (the
    // other slot, the credential pool) is copied into slot first, so that
    // reading it leaves the others as they were.
    void unshareCredential(Credential *&slot, const char *label);
    // After a read: equal credentials become one object (the pool's when
    // the pool is on).
    void shareEqualCredentials();
    template <class F>
    int forEachField(F &&f);

    string id_;
    bool ownId_ = false;
    int number_ = 0;
    string scheddHost_;
    int kind_ = BATCH;
    string schedulerId_;
    string submitHost_;
    int apiPort_ = 0;
    string name_;
    int jobQueueKey_ = 0;
    int jobType_ = TYPE_BATCH;
    int64_t submitTime_ = 0;
    int requeue_ = 0;
    string jobManager_;
    int executables_ = 0;
    Credential *credential_ = nullptr;
    Credential *submittingCredential_ = nullptr;
    ClusterInfo *clusterInfo_ = nullptr;
    UiList<Step> steps_;  // one reference on each
};
