// LmDaemon: the job-queue daemon's process object. It owns the job and
// step registry, the reservation tree, the three queue files and the
// daemon's own queue to the central manager, and runs the start-up,
// reconfiguration and shutdown of the daemon. LmDaemon::theLmDaemon gives
// the rest of the daemon access to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "lib/BTreePath.h"
#include "lib/UiList.h"
#include "runtime/model/BTree.h"
#include "runtime/model/JobKeys.h"
#include "runtime/model/Reservation.h"
#include "runtime/net/ListenInfo.h"
#include "runtime/net/MachineQueue.h"
#include "runtime/process/ManagerSilence.h"
#include "runtime/process/Timer.h"
#include "runtime/process/ZqNetProcess.h"
#include "runtime/store/FileDesc.h"
#include "runtime/store/FileSystemCommit.h"
#include "runtime/store/SerialCalls.h"
#include "runtime/sync/Semaphore.h"
#include "schedd/CkptCleanupTimer.h"
#include "schedd/HistoryFile.h"
#include "schedd/JobQueueTimer.h"
#include "schedd/ScheddRegistry.h"
#include "schedd/ScheddServices.h"
#include "schedd/JobNumberLedger.h"
#include "runtime/model/SchedulerRegistrationManager.h"

struct MasterConfig;
class FairShareQueue;
class FairShareHashtable;
class HierarchicalCommunique;
class LmStep;
class ScheddMachine;
class Status;
class ZqMCluster;
class Job;
class Mailer;
class OutboundTransAction;
class ReservationQueue;
enum class Kw : int;
class ZqCluster;
class ZqConfig;
class ZqError;
class ZqStream;

// The daemon's own queue to the central manager's negotiator; its failed
// connections count towards the central manager's silence.
class CMStreamQueue : public SilenceWatchQueue {
  public:
    explicit CMStreamQueue(std::shared_ptr<ManagerSilence> silence)
        : SilenceWatchQueue("", 0, std::move(silence)) {}
};

class LmDaemon : public ZqNetProcess, public ScheddServices, public HistoryOwner {
  public:
    explicit LmDaemon(int kind);
    ~LmDaemon() override;

    static LmDaemon *theLmDaemon;

    // Start-up hooks.
    int initialize(int argc, char **argv) override;
    void config() override;
    void init_params() override;
    void set_sigs() override;
    void startThreads() override;
    void init_queues() override;

    // Stores status as the exit status and shuts down.
    void exit(int status) override;
    // The ordered shutdown; never returns.
    void shutdown() override;

    const char *netprocessService() override;
    // "<COMM>/.schedd_sun" (the spool directory when COMM is empty): local
    // submit clients, any local user, each proved by its socket.
    const char *netprocessUnixPath() override;
    int netprocessStreamPort() override;
    int netprocessDgramPort() override { return 0; }
    const char *myName() override;
    const char *myDebugName() override { return "schedd_debug"; }
    const char *myDCEName() override;
    void form_logfilename(string &name) override;
    uint64_t get_debugflags() override;
    long get_max_log_size() override;
    int get_max_logbuffer_size() override;
    int get_trunc_on_open() override;
    int transactionOrigin() override { return 2; }

    bool servesOtherClusters() const override { return true; }
    int negotiatorPort() override;
    int collectorPort() override;
    int resourceManagerPort() override;
    int daemonPort(int routeKind, SocketType type) override;

    // Holds the reports to the central manager (the library's negotiator
    // queue and the daemon's own) until unBlockNegotiator.
    void drainNegotiator() override;
    void unBlockNegotiator();
    // The full job list to the central manager: every job of the built-in
    // scheduler routed onto stream; answers how many.
    int sendAllJobs(ZqStream &stream);
    void reset_cm_queues(const string &host) override;
    // The central manager has been silent for seconds: past the time-out
    // the local master is told (CMtimeout).
    void cmRecovery(const string &cm, int seconds) override;
    // The current switch-table index, then one more.
    virtual int switchTableIndex();

    void handleSighup() override;
    void handleSigint() override;
    void handleSigquit() override;
    void handleSigterm() override;

    // Multicluster contacts (nothing unless this cluster has a multicluster).
    void requestRemoteCMContacts();
    // At a reconfiguration of a database configuration: the configuration
    // database's pool opened again (LmDaemonDatabase.cpp).
    void reinitDBConnectionPool(const MasterConfig &master);
    // The cluster's user mapper exit (LmDaemonUserMapper.cpp): its path
    // (empty: nobody is mapped); a run of it for a user of cluster, 0 with
    // the name it printed in mapped, or -1 with the reason in message; and
    // the credential a remote job takes from that run's rc and texts (null,
    // or a new text for the submitter).
    string userMapperPath();
    int userMapperProcess(string &user, string &cluster, string &mapped, string &message);
    string *mapUserCredential(ScheddJob *record, int rc, string mapped, string message);
    // The name of this cluster in its multicluster, empty without one.
    string thisMClusterName();
    // The reservation queue into the reservation tree.
    void readReservationQueue();
    void unlockScheddReservationTree(const char *label);
    // The reservation tree (LmDaemonReservations.cpp): its lock taken
    // exclusively or shared, with the traces of every take.
    void lockScheddReservationTree(const char *label);
    void shareScheddReservationTree(const char *label);
    // The scan callback of the reservation queue: a reservation of an id
    // not yet in the tree enters it (the tree takes a reference).
    static int reservationFromSpool(Reservation *reservation);
    // The next reservation number, or -1.
    int createRid();
    // MakeReservation on a client's connection: the request forwarded to
    // the central manager, its result and the reservation id answered.
    void makeReservationCommand(ZqStream &s);
    // The central manager's ChangeReservation of a received reservation
    // (the tree takes its own reference), RemoveReservation (0, or -1 for
    // an unknown id) and JobBind.
    void changeReservation(Reservation *received);
    int removeReservation(const string &id, int actualEnd, int type,
                          const std::vector<int> &canceled);
    void jobBind(const string &stepId, const string &reservationId, int method);
    // SendAllReservations: every reservation sent, the manager's taken;
    // nonzero when the stream is still usable.
    int syncReservations(ZqStream &s);
    void pleaseSendResetCM();
    void pleaseSendResetResmgr();
    bool doISendResetCM();
    bool doISendResetResmgr();

    // The diagnostic dumps of a reconfiguration.
    void print_Step(const char *path);
    void print_Reservation(const char *path);
    // Where a dump of that path goes: into TARV_SCHEDD_DUMP_DIR when set.
    static string dumpPath(const char *path);

    int startStatusConnectionThread();

    // Acknowledgement and list end on a given stream.
    static int send_ack(ZqStream &stream, int v);
    static int sendEndingInteger(ZqStream &stream);

    // ScheddServices.
    bool jobAccountingOn() override;
    int drainState() override { return drainState_; }
    void appendJobHistory(Step *step) override;
    void storeCompleteStepStatus(Step *step, int state) override;
    void returnJobKey(Step *step, int key) override;
    void startStepsTerminatedThread(ScheddJob *job) override;
    void tellClusterCMs(ScheddStep *step, int state) override;
    void writeGlobusLogFile(ScheddStep *step, int state) override;
    void queueJobDeleteEvent(const string &schedulerId, const string &fullId) override;
    void purgeCredentialProxies(Job *job) override;
    JobQueue *jobQueue() override { return jobQueue_; }
    IntervalTimer *createHeartbeatTimer(ScheddJob *job) override;
    void deleteApiQueue(Job *job) override;

    ScheddRegistry &registry() { return registry_; }
    MachineQueue &cmQueue() { return *cmQueue_; }
    int exitStatus() const { return exitStatus_; }
    int numberOfNetworks() const { return numberOfNetworks_; }
    const string &spoolDirectory() const { return spool_; }

    // Queue creation; null on success, else the error (the caller's).
    ZqError *createReservationQueue();
    ZqError *createJobQueue();
    // The spool's shared syncs answer for the job queue's writes too when
    // both lie on one file system.
    void shareSpoolSyncs();
    ZqError *createFairShareQueue();

    // Job numbers: the next one from the job queue (under the tree lock),
    // or -1.
    int createCluster();
    // Removes whatever the job queue holds under key (nothing for key < 1).
    void clearJobQueueKey(int key);

    // Spool files of a job (LmDaemonSpool.cpp). Each file received goes
    // into files as an unnamed file of the spool, held open (or, where the
    // file system makes none, under its temporary name); commitSpoolFiles
    // then gives them all their final names with one shared data sync and
    // one shared name sync. A failed receive removes what it wrote itself.
    struct SpoolFiles {
        std::vector<string> temporary;  // used only for a file not unnamed
        std::vector<string> final;
        std::vector<std::unique_ptr<FileDesc>> unnamed;  // null for a named one
    };
    std::unique_ptr<FileDesc> initReceiveSubmitUsersJCF(int key, string &name);
    int receiveSubmitUsersJCF(ZqStream &stream, Job *job, SpoolFiles &files);
    std::unique_ptr<FileDesc> initReceiveSubmitExecutable(int key, int index, string &tempName,
                                                          string &finalName);
    int receiveSubmitExecutables(ZqStream &stream, Job *job, SpoolFiles &files);
    // 1 when every file of files is durable under its final name; 0 when
    // not, and then none of them is left in the spool.
    int commitSpoolFiles(SpoolFiles &files);
    // Removes the temporary files of an arrival that ends before its commit.
    void discardSpoolFiles(SpoolFiles &files);
    void clearSpoolDirectory(Job *job, int all);
    void recordCkptFileName(Step *step);
    // The daemon's spool files as one read of the directory finds them,
    // in the directory's order; start-up recovery reads it once and uses
    // it twice (jobs whose arrival broke off, files no stored job owns).
    struct SpoolListing {
        enum Kind : uint8_t { JCF, EXECUTABLE, CHECKPOINT };
        // A name the daemon makes: job<key>.jcf, job<key>.ickpt.<index>
        // or job<key>.ckpt.<index>, possibly with ".tmp".
        struct File {
            int key;
            int index;
            Kind kind;
            bool temporary;
        };
        std::vector<File> files;
        // Other names that begin with "job", the queue's own files aside.
        std::vector<string> otherJobNames;
        bool anyJobName = false;  // a name beginning with "job" (the queue's too)
        std::unordered_set<int> temporaryKeys;
        // executableOf(key, index) of each executable under its final name
        // as a regular file, sorted.
        std::vector<long long> executables;
        bool complete = false;  // the whole directory was read
        static long long executableOf(int key, int index) {
            return (static_cast<long long>(key) << 32) | static_cast<unsigned>(index);
        }
        bool hasExecutable(int key, int index) const;
        // The file's path under spool.
        static string path(const string &spool, const File &file);
    };
    SpoolListing listSpool();
    // Removes the spool files of listing that no job of the recovery list
    // owns, and every temporary one; 0, or -1 when the listing is not whole
    // (then nothing is removed).
    int removeJobFilesFromSpool(const SpoolListing &listing);

    // Start-up recovery (LmDaemonRecovery.cpp).
    void readJobQueue();
    // A spool directory that group or others can write is logged.
    void warnOfWritableSpool();
    // Of the jobs held back (each holding the recovery list's reference),
    // those whose arrival ended before their spool files were complete
    // leave the job queue; the others join the recovery list.
    void removeIncompleteJobs(UiList<Job> &held);
    bool arrivalBrokeOff(Job &job, const SpoolListing &spool);
    // A job read from the queue joins the recovery list and is registered.
    void recoverJob(Job *job);
    void doScanQueueJob(Job *job);

    // Spool failure and recovery (LmDaemonSpoolError.cpp).
    static void setJobQueueSpoolError(LmDaemon *daemon, const char *function);
    static void setReservatiohQueueSpoolError(LmDaemon *daemon, const char *function);
    static void setFairshareQueueSpoolError(LmDaemon *daemon, const char *function);
    static void setSpoolError(LmDaemon *daemon, const char *function, const char *path);
    static void checkSpool(LmDaemon *daemon);
    static void sendSpoolFailureMail(const char *path, const char *function);
    static void sendSpoolRecoveryMail(const char *path);
    // Set by the drain command: whether the daemon was drained before a
    // spool failure.
    void setDrainedBeforeSpoolError(bool drained) { drainedBeforeSpoolError_ = drained; }
    void setDrainState(int state) { drainState_ = state; }

    // Accounting and the history files (LmDaemonHistory.cpp). The bits
    // start from ACCT at every reading of the configuration; the accounting
    // switches of the master change them in between.
    bool accountingOn(unsigned bit) override;
    void accountingOff(unsigned bit) override;
    void accountingSwitch(unsigned bit, bool on);
    unsigned accountingFlags() const { return accountingFlags_.load(); }
    bool shuttingDown() override { return shutdownBegun(); }
    void mailAdministrators(const string &subject, const string &body) override;
    // The administrators (TARV_ADMIN) as one recipient list.
    static string administratorList();
    // The administrators hear that the multicluster's SSL environment
    // could not be set up here, with the tail of the daemon's log.
    static void sendSslFailureMail();
    // The file objects; null while that kind of accounting has none.
    std::shared_ptr<JobHistoryFile> jobHistoryFile();
    std::shared_ptr<ReservationHistoryFile> reservationHistoryFile();

    // What the job's owner hears of a step (LmDaemonMail.cpp): mail by
    // the step's notification setting, the tracker program, the grid log.
    enum MailId {
        MAIL_NONRESTARTABLE = 0,
        MAIL_COMPLETION = 1,
        MAIL_NOT_RUNNABLE = 2,
        MAIL_MAX_REJECTS = 3
    };
    static void notifyUser(ScheddStep *record, MailId mailId, int state);
    static void sendMail(ScheddStep *record, MailId mailId, int state);
    // Whether a step's mail goes, by notification setting (0 always, 1 on
    // error, 4 on completion, others never).
    static bool mailWanted(int setting, int mailId, int state, int completionCode,
                           bool errorSeen);
    static void mailJobCompletion(ScheddStep *record, Mailer &mail, const string *extra);
    static void mailCompleteNonrestartable(ScheddStep *record, Mailer &mail);
    static void mailJobNotRunnable(ScheddStep *record, Mailer &mail);
    static void mailJobMaxRejects(ScheddStep *record, Mailer &mail, int state);
    static void mailFormatTime(Mailer &mail, const char *label, int seconds);
    static void invokeTracker(ScheddStep *record, int state);
    static void trackerProcess(ScheddStep *record, int state);
    // The grid job state of a step state; the grid log line of a state
    // change (writeGlobusLogFile).
    static int gridStateCode(int state);
    static void writeGlobusLog(ScheddStep *record, int state);

    // Drain and resume (LmDaemonDrain.cpp): no new jobs and no new step
    // starts while drained or draining. fromSpoolError: the daemon drains
    // itself because its spool failed.
    void drainCommand(bool fromSpoolError);
    // On the main scale-across cluster: every scale-across step that is
    // not dispatched or ending leaves its local clusters (they are told it
    // is removed).
    void removeScaleAcrossStepsFromLocalClusters();
    void resumeCommand();
    // Draining (2) becomes drained (1) once idle() answers true; the state
    // is compared and set in one step, so that a resume or flush made
    // while idle() looked stands. True when it became drained.
    template <class Idle>
    static bool drainedWhenIdle(std::atomic<int> &state, Idle idle) {
        int draining = 2;
        return state.load() == 2 && idle() && state.compare_exchange_strong(draining, 1);
    }
    // Completes an interactive job (LmDaemonCompleteJob.cpp): 0, or -1
    // when the job is unknown, already being completed, of another
    // submission time (0 checks none) or one of its steps is missing.
    int completeJobCommand(const string &jobId, int64_t submitTime);
    // 0 when the job of that id exists and arrived at submitTime, else -1.
    int jobCheckCommand(const string &jobId, int64_t submitTime);
    // Flushed (3) when idle, else flushing (4).
    void flushCommand();
    // Purges one machine (LmDaemonPurge.cpp): the transactions queued to
    // it are cancelled and the steps queued on it vacated.
    void purgeCommand(const string &host);
    // No step pending, starting, running or remove-pending.
    bool scheddIsIdle();

    // The daemon's timers (LmDaemonTimers.cpp): the context timer runs the
    // spool check every SCHEDD_INTERVAL seconds (120 when unset). Stopped
    // before the queues close at shutdown.
    void init_wakeup_timers();
    // On a reconfiguration: the timers take the periods now in force (not
    // before the start has armed them).
    void rearmWakeupTimers();
    void stopWakeupTimers();
    // Runs the context timer's action now (nothing before the timer runs).
    void wakeContextTimer();
    // The orphan check of every context tick (LmDaemonOrphan.cpp): once the
    // parent the daemon had when its timers started is gone, the daemon
    // shuts down as at SIGTERM.
    void noteStartParent();
    void check_orphan();

    // Job arrival (commands/JobArrival*.cpp).
    void jobArrivedFromSubmit(ZqStream &stream);
    void putJobOnUserHold(Job *job);
    // Queues t for the central manager: 1 queued, 0 refused (t goes as a
    // refused transaction of MachineQueue::enQueue does).
    int queueJobUpdateToNegotiator(OutboundTransAction *t);
    // The largest job command file a job may bring (MAX_JCF_SIZE).
    int64_t maxJcfSize();
    // The job numbers handed out to submit clients and not used yet.
    JobNumberLedger &jobNumbers() { return jobNumbers_; }
    // The schedulers registered to hear of this daemon's jobs.
    SchedulerRegistrationManager &schedulerRegistrations() { return schedulerRegistrations_; }

    // The central manager and the resource manager forget and re-learn
    // this daemon's jobs (ResetCM, ResetResMgr).
    void resetCM();
    void resetResMgr();
    // This daemon's own machine record for the managers
    // (LmDaemonMachineReports.cpp), sent to the collector and to the
    // resource manager at every context-timer tick.
    ZqMachine *updateZqMachine();
    void updateCentralManager();
    void updateResourceManager();
    // The collector's fair-share interval: 0 turns fair share off, a
    // positive one is taken (and turns it on); fn names the caller.
    void takeFairShareInterval(int interval, const char *fn);
    bool fairShareOn() const { return fairShareOn_.load(); }
    // The central manager has fair share off, or a new interval.
    void switchFairShareOff() { fairShareOn_ = false; }
    void setFairShareInterval(int interval) { fairShareInterval_ = interval; }
    // The daemon's fair-share table.
    FairShareHashtable *fairShareTable() const { return fairShareTable_; }
    // Charges an ended or vacated step's usage to the daemon's table
    // (LmDaemonFairShare.cpp); with send, the step's data also goes to the
    // central manager.
    void chargeFairShare(std::unique_ptr<FairShareHashtable> data, const char *label, bool send);
    // The daemon's whole table to the central manager while fair share is
    // on; while it is off the table waits to be sent.
    void sendFairShareTable();
    // The table once more, when it waits to be sent.
    void sendFairShareTableIfWaiting();
    int fairShareInterval() const { return fairShareInterval_.load(); }
    // The job keys of the range the resource manager gives this daemon.
    JobKeys &jobKeys() { return jobKeys_; }
    // The shutdown has begun: transactions retried without limit give up.
    bool shutdownBegun() const { return shuttingDown_.load() != 0; }

    // Step dispatch (LmDaemonStepStart.cpp): the central manager's start
    // order, the step's way to pending and its start order down the tree.
    // The callers of everything but jobStartCommand hold the step lock.
    void jobStartCommand(ZqStream &stream, int code);
    int initiateStepStart(ScheddStep *record, LmStep *step);
    void scheddRejectStep(ScheddStep *record);
    int markStepPending(ScheddStep *record);
    // The pending step stored durably, the step lock released for the
    // sync; -1 when it could not be (the step rejected) or was changed by
    // another meanwhile.
    int storePending(ScheddStep *record, LmStep *step);
    // Both answer 0 when the order could not be sent (no sending thread).
    int sendStartOrders(ScheddStep *record, LmStep *step);
    int hierarchicalJobStart(ScheddStep *record, LmStep *step, Vector<string> &destinations,
                              int flag, ZqMCluster *cluster);

    // Orders to execution daemons (LmDaemonOrders.cpp): tree commands and
    // the flat vacate order. Under the step lock, but queueVacateOrder.
    void sendHierJobCmd(string &stepId, int code, Vector<string> &destinations,
                        Vector<string> *second, time_t dispatchTime, int *value);
    void sendHierJobCmd(HierarchicalCommunique *communique, string &stepId, int code,
                        Vector<string> *second, time_t dispatchTime, int preempt, int *value);
    int sendCommands(ScheddStep *record, LmStep *step, int code, int *value);
    int getDestinationNodes(int code, ScheddStep *record, ScheddMachine *machine, Status *status,
                            Vector<string> &orders, Vector<string> &second);
    void verifyJobStatus(ScheddStep *record);
    void queueVacateOrder(ScheddStep *record);

    // The step status machine (LmDaemonStatus.cpp): a machine's status,
    // recorded, runs the handler of the step's state. All under the step
    // lock.
    void jobStatusCommand(ZqMachine *machine, ScheddStep *record);
    // The same on the recovery's behalf: takes the step lock itself.
    void startJobStatusCommand(ScheddStep *record, ZqMachine *machine);
    int updateJobStatus(ScheddStep *record, int code, int index);
    void handleIdle(ScheddStep *record, int code);
    void handlePending(ScheddStep *record, int code, int index);
    void handleStarting(ScheddStep *record, int code, int index);
    void handleRunning(ScheddStep *record, int code, int index);
    void handleCompletePending(ScheddStep *record, int code, int index);
    void handleRejectPending(ScheddStep *record, int code, int index);
    void handleRemovePending(ScheddStep *record, int code, int index);
    void handleVacatePending(ScheddStep *record, int code, int index);
    void handlePreempted(ScheddStep *record, int code, int index);
    void handlePreemptPending(ScheddStep *record, int code, int index);
    void handleResumePending(ScheddStep *record, int code, int index);
    // The failure codes (12 to 16) of the dispatched states.
    void handleFailure(ScheddStep *record, int code, int index);
    // Machine index completed, and the step's completion tried.
    void completedOn(ScheddStep *record, int index);
    void switchToStarting(ScheddStep *record, int code, int index);
    void switchToPreempted(ScheddStep *record);
    void markStepRunning(ScheddStep *record);
    void resumeStep(ScheddStep *record);
    void setStepMessages(ScheddStep *record, int index);
    // False for a report a preempted machine may not make while its step
    // waits for the preemption.
    static bool fsmCheck(int stepState, int storedCode, int receivedCode);
    void setNumberOfNetworks(int n);
    // The step-state event for the registered schedulers.
    void queueStateChangeEvent(ScheddStep *record);
    // The step in the job queue, traced with label: the queue's answer
    // (negative with errno when it failed). Within a StatusStoreScope the
    // write is durable when the scope ends.
    int storeStep(ScheddStep *record, const char *label);
    // Queues t on the execution-daemon queue of machine index.
    void queueOrder(ScheddStep *record, int index, OutboundTransAction *t);

    // Completion and job end (LmDaemonCompletion.cpp).
    void handleCompletion(ScheddStep *record);
    void completeStep(ScheddStep *record, int state);
    void completeNonRestartableJob(ScheddStep *record, int mail);
    void stepsHaveTerminated(ScheddJob *job);
    // The job end's parts (LmDaemonJobEnd.cpp, LmDaemonOutputCopy.cpp).
    // False when the job was ended there (a job of another cluster whose
    // output cannot be sent home).
    bool copyOutputFilesAtJobEnd(ScheddJob *record);
    string *giveJobLocalUser(LmJob *job, const string &user, int options);
    void rearmJob(ScheddJob *record);
    // Mail to a job's owner: mailed here when cluster is null or this
    // cluster, else through the job-queue daemons of that cluster.
    void sendRemoteMail(const string &user, const string &submitHost, const string &subject,
                        const string &message, const string *cluster);
    void sendLocalMailAdmin(const string &cluster, const string &, const string &,
                            const string &text, const string &earlier) override;
    // The mailer for a user of cluster (null or this cluster: of this one),
    // or for the owner of a job, in the cluster that submitted it.
    static std::unique_ptr<Mailer> mailerFor(const string *cluster);
    static std::unique_ptr<Mailer> mailerFor(Job *job);
    // An interactive job that cannot run after its arrival: each step is
    // not runnable (code 1002), its launcher is told, the central manager
    // is not (LmDaemonEnds.cpp).
    void dontRun(Job *job, const string &reason);
    // Thread body: vacates the steps whose ids the vector (owned) holds.
    static void forceVacatesThread(void *steps);

    // Taking a step off its machines (LmDaemonStepControl.cpp); signal is
    // the signal a kill order carries, null for none.
    void doJobRemoveCommand(ScheddStep *record, int *signal);
    void removeStep(ScheddStep *record, int *signal);
    void vacateStep(ScheddStep *record, int *signal);
    void rejectStep(ScheddStep *record, int index);
    void tryToEnqueue(ScheddStep *record);

    // Job control shared by the central manager's and the API clients'
    // orders (LmDaemonJobControl.cpp); the callers hold the step lock.
    enum TerminateType {
        TERMINATE_REMOVE = 0,
        TERMINATE_VACATE = 1,
        TERMINATE_USER_HOLD_VACATE = 2,
        TERMINATE_SYSTEM_HOLD_VACATE = 3,
        TERMINATE_SIGNAL = 4
    };
    static const char *terminateTypeName(int type);
    // The canceller in the step's messages (the cancel notice of an
    // interactive job, else the user name as sent); an empty name only
    // logs noUserLine (one %s: the step id).
    void recordCanceller(ScheddStep *record, const string &user, const char *noUserLine);
    // Remove, vacate, or hold and vacate, with the step stored when its
    // orders went out (so the pending state is durable before the order's
    // answer); other types do nothing.
    void terminateStep(ScheddStep *record, int type, int *signal);
    // The step in the job queue unless it has ended (its end stores it).
    void storeUnlessEnded(ScheddStep *record, const char *label);
    // Whether a preempt or resume order may act on a step in state (not
    // idle, completing, removing, vacating or ended).
    static bool controllableState(int state);
    // Preempt (95) or resume (96) to every machine of the step: one tree
    // order, or flat orders where a machine speaks too old a protocol.
    void sendPreemptOrders(ScheddStep *record, int code, int adapterPreemptable);
    // Preempt-pending with the orders sent, the preempting step and the
    // time kept, stored.
    void preemptStep(ScheddStep *record, const string &preempting, int adapterPreemptable);
    // Resume-pending with the orders sent, stored.
    void resumeOrderedStep(ScheddStep *record);

    // Reports to the own central manager (LmDaemonReports.cpp); a state
    // with no report code is logged and not sent.
    void tellCM(ScheddStep *record, int state);
    // Started (9) or, after a resume, resumed (99).
    void tellCM(ScheddStep *record, Step::state_code state, Step::state_code previous);
    void tellCM(ScheddStep *record, int state, int completionCode);
    void tellCM(ScheddStep *record, int state, const string &machine);
    // The same reports to the central manager of one other cluster
    // (LmDaemonClusterReports.cpp), and to those of every step cluster.
    void tellCM(ScheddStep *record, int state, ZqMCluster *cluster);
    void tellCM(ScheddStep *record, int state, int completionCode, ZqMCluster *cluster);
    void tellCM(ScheddStep *record, int state, const string &machine, ZqMCluster *cluster);
    void tellClusterCMs(ScheddStep *record, int state, int completionCode);
    void tellClusterCMs(ScheddStep *record, int state, const string &machine);
    // Hands a report to another cluster's central manager when that
    // cluster is up and in contact; the transaction is taken either way.
    void queueClusterCM(ZqMCluster *cluster, OutboundTransAction *t);
    void doTellCM(OutboundTransAction *t, ScheddStep *record, int state);
    void reportStepGone(const string &stepId);
    // Steps reported completed, rejected, removed and vacated, under the
    // registry's count_lock.
    struct ReportCounts {
        int completed = 0, rejected = 0, removed = 0, vacated = 0;
    };

    // Forced outcomes and notices (LmDaemonForced.cpp and
    // LmDaemonPending.cpp).
    void forceReject(ScheddStep *record, ZqMachine *machine, const string &text);
    void forceIdle(ScheddStep *record, int index);
    void forceRemove(ScheddStep *record, int index);
    void forceRemoveByMachine(ScheddStep *record, ZqMachine *machine);
    int purgeComplete(ScheddStep *record, int index);
    int purgeIdle(ScheddStep *record, int index);
    int purgeRemove(ScheddStep *record, int index);
    int purgeReject(ScheddStep *record, int index);
    void noVerification(ScheddStep *record, int index);
    void terminateCoscheduleSteps(ScheddStep *record, int code);
    void tryToSendMasterPort(ScheddStep *record);
    // The hold of a step at the reject limit (LmDaemonHold.cpp): type 0 a
    // user hold, 1 a system hold.
    void holdStep(ScheddStep *record, int holdType);
    void tellAPI(ScheddStep *record);
    void tellISS(ScheddStep *record);
    void tellCkptAPI(ScheddStep *record);
    void addVacateEvent(ScheddStep *record, Status *status);

    Semaphore globalScheddReservationTreeLock{1, 0};
    Semaphore ckpt_cleanup_lock{1, 0};
    Semaphore spoolErrorLock{1, 0};

  private:
    static int reservation_id_compare(void *element, void *key);
    // Under the tree lock: the reservation of that id, none; a new entry
    // (with a reference; false when the id is there already); an entry
    // out (its reference dropped).
    Reservation *findReservation(const string &id);
    bool insertReservation(Reservation *reservation, const char *label);
    void dropReservation(const string &id, const char *label);
    // The steps of the job of stepId take the reservation when its first
    // step follows one made for it.
    void bindJobToReservation(const string &stepId, const string &reservationId);

    // The cluster of the configuration in force, or null.
    static ZqCluster *cluster();
    static int64_t clusterInt(Kw keyword, int64_t fallback);
    static string clusterText(Kw keyword);
    void historyFilesFollowConfiguration();
    void readAccountingFlags();
    void emptyTreesAtShutdown();
    void closeQueuesAtShutdown();
    void sendShutdownNotices();

    ScheddRegistry registry_{*this};
    BTree reservationTree_{reservation_id_compare};
    BTreePath<Reservation, string> reservations_{&reservationTree_};
    std::atomic<int> numberOfNetworks_{-1};
    InetListenInfo statusListener_;
    std::atomic<int> statusListenerState_{1};
    std::atomic<int> exitStatus_{0};
    string jobQueuePath_, reservationQueuePath_, fairShareQueuePath_;
    std::atomic<int> drainState_{0};
    std::atomic<unsigned> accountingFlags_{0};
    std::mutex historyFilesLock_;
    std::shared_ptr<JobHistoryFile> jobHistory_;
    std::shared_ptr<ReservationHistoryFile> reservationHistory_;
    JobQueue *jobQueue_ = nullptr;
    ReservationQueue *reservationQueue_ = nullptr;
    FairShareQueue *fairShareQueue_ = nullptr;
    FairShareHashtable *fairShareTable_ = nullptr;
    std::atomic<int> shuttingDown_{0};
    int switchTableIndex_ = 0;
    Semaphore switchTableLock_{1, 0};
    unsigned char resetCM_ = 0, resetResmgr_ = 0;
    Semaphore resetCMLock_{1, 0}, resetResmgrLock_{1, 0};
    CMStreamQueue *cmQueue_ = nullptr;
    string spool_;
    JobKeys jobKeys_;
    // CMtimeout notices to the local master not yet sent or given up.
    // Spool-error state, under spoolErrorLock.
    unsigned char spoolError_ = 0;
    string spoolErrorPath_;
    std::atomic<bool> drainedBeforeSpoolError_{false};
    // The jobs read from the job queue at start-up.
    UiList<Job> recoveryJobs_;
    // Credential failures since start (the first one mails the owner
    // with the administrators).
    std::atomic<int> credentialFailures_{0};
    JobNumberLedger jobNumbers_;
    // The spool's shared syncs of arriving jobs' files.
    FileSystemCommit spoolCommit_;
    // The spool files' making and naming, which the kernel serialises in
    // one directory anyway: one thread at a time makes them for all
    // arrivals waiting.
    SerialCalls spoolFileMaking_;
    SerialCalls spoolNaming_;
    SchedulerRegistrationManager schedulerRegistrations_;
    string unixPath_;
    ReportCounts reports_;
    std::atomic<bool> fairShareOn_{false};
    std::atomic<int> fairShareInterval_{0};

    // The job-key pool the start-up recovery hands on; this daemon does
    // not carry it out yet (LmDaemonPending.cpp), and says so in its log.
    void recordJobKey(Step *step, int key);
    void completeJobStep(ScheddJob *record, ScheddStep *step);
    // Complete-pending, with a CompleteJob order to each of the step's
    // machines; removed at once without machines. Under the step lock.
    void completeOnMachines(ScheddStep *step);

    std::atomic<pid_t> startParent_{-1};
    std::atomic<bool> orphanNoticed_{false};

    // Last, so that it stops before anything its action uses goes.
    std::mutex contextTimerLock_;
    std::unique_ptr<IntervalTimer> contextTimer_;
    std::unique_ptr<JobQueueTimer> jobQueueTimer_;
    std::unique_ptr<CkptCleanupTimer> ckptCleanupTimer_;
};
