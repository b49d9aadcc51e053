// Startd: the execution daemon's process object. It reads the command line
// and the configuration, fixes the process environment, registers the
// signals, opens the listeners (the stream port and, inside the private
// socket directory of the communication directory, the daemon's Unix
// stream and datagram sockets) and runs the reconfiguration and the
// ordered shutdown. Startd::theStartd gives the rest of the daemon access
// to it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ctime>
#include <vector>
#include <cstdint>

#include "runtime/base/String.h"
#include "runtime/process/Timer.h"
#include "runtime/process/ZqNetProcess.h"
#include "runtime/sync/Semaphore.h"
#include "startd/AdapterHeartbeats.h"
#include "startd/BadAdapters.h"
#include "startd/StartdLinuxCpuAffinity.h"
#include "startd/StarterLogPrinter.h"
#include "startd/StarterTable.h"

class LocalMailer;
class StartdStep;
class ZqCluster;
class ZqMachineGroupInstance;
class ZqMachineStanza;
class ZqRunpolicy;
enum class Kw : int;

class Startd : public ZqNetProcess {
  public:
    explicit Startd(int kind);
    ~Startd() override;

    static Startd *theStartd;
    // The protocol version the version line ends with.
    static constexpr int kProtocolVersion = 210;
    // The release the version line and the machine group instance name.
    static constexpr const char *kRelease = "1.0.0";

    int initialize(int argc, char **argv) override;
    void config() override;
    void init_params() override;
    void set_sigs() override;
    void startThreads() override;
    void usage() override;

    const char *netprocessService() override;
    int netprocessStreamPort() override;
    int netprocessDgramPort() override;
    // "<private socket directory>/.startd_sun": the starters' transactions.
    const char *netprocessUnixPath() override;
    // "<private socket directory>/.startd_dgram_sun": the keyboard
    // daemon's notices.
    const char *netprocessUnixDgramPath() override;
    const char *myName() override;
    const char *myDebugName() override { return "startd_debug"; }
    const char *myDCEName() override;
    // The daemon's own log, then the starters' log with the starters'
    // settings.
    void init_printer(int level) override;
    void form_logfilename(string &name) override;
    uint64_t get_debugflags() override;
    long get_max_log_size() override;
    int get_max_logbuffer_size() override;
    int get_trunc_on_open() override;
    int get_dynamic_adapters() override { return 1; }
    int transactionOrigin() override;
    int daemonPort(int routeKind, SocketType type) override;
    int collectorPort() override;
    int resourceManagerPort() override;
    int regionalManagerPort() override;

    // The central manager cm has been silent for seconds: past the
    // configured time-out the local master is told (CMtimeout).
    void cmRecovery(const string &cm, int seconds) override;
    // The region manager the same way (RegMgrTimeout).
    void regmgrRecovery(const string &regmgr, int seconds) override;

    // The region manager of the machine's region (the first of its list)
    // becomes the daemon's, with a new, empty adapter heartbeat object;
    // at every configuration read.
    void init_regional_manager();
    // A new region manager announced: the previous one hears that it no
    // longer watches this machine (RemoveStartdMonitoring), the region
    // records the new one, and the queue follows.
    void regmgrChange(const string &host) override;
    AdapterHeartbeats &adapterHeartbeats() { return adapterHeartbeats_; }
    BadAdapters &badAdapters() { return badAdapters_; }

    void handleSighup() override;
    void handleSigint() override;
    void handleSigquit() override;
    void handleSigterm() override;
    void handleSigusr2() override;

    // Reconfiguration, the body of SIGHUP (the "Configuration" write hold
    // is the caller's). A configuration error ends the daemon with 1.
    void reconfig();
    void do_reconfig();
    // The run policy of the machine stanza becomes the machine's; the
    // merge carries what the replaced one counted over into it.
    void installRunpolicy(ZqMachineStanza &stanza);
    void merge_runpolicy();
    static void mergeRunpolicies(ZqRunpolicy &now, ZqRunpolicy &previous);
    // Starts the shutdown thread "Startd::startShutdown".
    void sigShutdown();
    static void startShutdown(void *self);
    // The ordered shutdown; ends the process with 0.
    void shutdown() override;

    // The timers: intervals from the configuration, set again at every
    // reconfiguration; all stopped by the shutdown.
    void init_wakeup_timers();
    void cancelAllTimers();
    // The intervals (ms) from the context period, the accounting period
    // (and whether job accounting is on) and the limit period: the
    // accounting and limit passes run on one timer when they fall due
    // together, else on two.
    struct TimerIntervals {
        int context = 0, status = 0, acct = 0, limit = 0, acctLimit = 0, terminated = 0;
    };
    static TimerIntervals timerIntervals(int context, int acct, bool accounting, int limit);
    // The managers hear of the machine at the next context tick, which
    // comes now (unless the daemon is shutting down).
    void reportSoon();
    // A keyboard event: the machine's idle clock restarts and the next
    // poll comes now (no report is forced).
    void xEvent();
    // The machine report (StartdInfo) to the central and resource managers.
    void update_collector();
    // On every context tick: a daemon whose parent is no longer the one it
    // started under has been orphaned and shuts down.
    void check_orphan();
    // The context tick's machine work; a ZqError in it ends the daemon
    // with 1.
    void updateContext();
    void evaluate_situation();

    // A value times the machine's speed factor, kept within an int.
    int limitsUnFactor(int value) const;

    // Set, once, when the shutdown begins; the command filters read it.
    int shuttingDown() const { return shutting_down.load(); }
    // The starter table's Drain bit is set by -d, by a prolog or epilog
    // that cannot run after a reconfiguration, and by an I/O error.
    // A status file that cannot be written: the daemon drains (on the
    // thread "Startd::drainStartd", which also mails the administrators
    // once); without that thread the daemon ends with 1.
    void handleIOerror();
    static void drainStartd(void *self);
    // The same drain without the I/O-error mail (a prolog or epilog that
    // cannot run is mailed about on its own).
    static void drainStartdWithoutMail(void *self);
    void drain();
    const string &starterPath() const { return starter_path; }
    // The pool's bounds from the machine stanza; prestarted is kept
    // within 0 .. maxStarters + dstgMaxStarters.
    struct PoolLimits {
        int maxStarters = 0;
        int dstgMaxStarters = 0;
        int prestarted = 0;
    };
    PoolLimits poolLimits();
    // A clamped prestarted count goes out with the next machine report.
    void markPrestartedChanged();

    StarterTable &starterTable() { return starterTable_; }
    // The CPU-affinity table, and whether CPU_AFFINITY asks for pinning.
    StartdLinuxCpuAffinity *cpuAffinity() { return cpuAffinity_.get(); }
    bool cpuAffinityOn();
    // The inventory's factories and the affinity table, at start-up; the
    // roots of the inventory's files (SYS_ROOT, DEVICE_TREE_ROOT), at each
    // configuration read.
    void registerCpuInventory();
    void readCpuRoots();
    static StartdLinuxCpuAffinity::Mode configuredCpuAffinity();
    // The name of this machine's stanza (the machine object steps name).
    virtual string localMachineName();
    // The machine's group instance, made at the first configuration read
    // (and again when the machine moves to another group) and refreshed
    // with what each read measured.
    void setMachineGroupInstance(const string &group);
    // Its fields, name included, copied for a report; false before the
    // configuration was read.
    bool copyMachineGroupInstance(ZqMachineGroupInstance &into);
    // The execute directory (the steps' status files).
    string executeDirectory();
    // The value the starters get with -C (empty: no -C).
    string starterDirectory();
    // The communication directory the starters are told.
    string starterCommDirectory();
    // Whether the machine names a configured job-queue daemon.
    static bool isConfiguredSchedd(const string &machine);
    // Whether the machine is configured to run an execution daemon.
    static bool isConfiguredStartd(const string &machine);
    // The reaper of a starter: the step it ran ends or gets a recovery
    // starter; a pool starter (never counted as step work) leaves the pool.
    void starterEnded(int pid, int status, bool pool);

    // The terminated steps' files: the execute directory + "/terminated".
    string terminatedDirectory();
    // At start-up: the terminated directory made, every step of a status
    // file taken up again, the rest of the execute directory erased and
    // every terminated step reported again. Ends the daemon with 1 when a
    // directory cannot be opened or made.
    void cleanup_execute_dir();
    // Reports again the terminated steps whose status file is at least
    // that many minutes old.
    void check_terminated_dir(int minutes);
    // The two halves of that: the scan's choice (false when the directory
    // cannot be read), and the erasing and reporting of it.
    bool chooseTerminated(int minutes, std::vector<string> &report, std::vector<string> &erase);
    void settleTerminated(const std::vector<string> &report, const std::vector<string> &erase);
    // The scan's choice in dir: the status files at least that many
    // minutes old to report again, the entries that are no step's files
    // to erase; 0, or -1 (errno set) when dir cannot be opened.
    static int terminatedScan(const string &dir, int minutes, time_t now,
                              std::vector<string> &report, std::vector<string> &erase);
    // 1 when the terminated step of that status file was reported again;
    // 0 when it could not be rebuilt (its files are removed).
    int reconstruct_terminated_step(const string &path);
    // Removes the step's files from the terminated directory.
    void delete_status_files(const string &stepId);
    // Erases a file or a directory tree as its owner (uid -1: the owner
    // the entry has); an entry named "core" stays.
    void cleanup_file(const string &path, int uid);
    void cleanup_dir(const string &path, int uid);
    // A starter's own log files (<STARTER_LOG>.<pid>.old, then
    // <STARTER_LOG>.<pid>, which the starter may still be closing) merged
    // into the starter log.
    void clean_starter_log(int starterPid);
    // The step the process belongs to (its starter, or a process below a
    // starter), with a reference on its job taken under label; or null.
    StartdStep *getStepFromPID(int pid, const char *label);
    void clean_starter_pid(const string &file, int checks);
    // Process tracking in the freezer cgroup (FREEZER_ROOT): the daemon's
    // group holds its starters, one sub-group per starter the processes of
    // its step. Each answers 0 while tracking is off.
    int process_tracking_start();
    int process_tracking_freezer_mount();
    int process_tracking_register_startd();
    int process_tracking_get_starter_list();
    int process_tracking_register_job(int starterPid);
    int process_tracking_suspend_job(int starterPid);
    int process_tracking_resume_job(int starterPid);
    // After a starter ended: its group and every orphaned one emptied and
    // removed (also with tracking off, for groups made while it was on),
    // in this daemon's group and in those of daemons that have ended (a
    // starter taken over after a restart has its group there); such a
    // group goes once its last starter group has.
    int handle_terminated_list(int starterPid);
    // One starter's group emptied and removed: 0, -1 when it could not be
    // removed, 1 when processes are left in it.
    int clean_starter_group(const string &group, int starterPid);
    // At shutdown: this daemon's and dead daemons' groups emptied and
    // removed; the hierarchy unmounted when this daemon mounted it.
    int process_tracking_freezer_umount();
    // Writes command to a freezer.state file, with retries; the byte
    // count on success, else 0 or -1.
    int send_process_tracking_cmd(const string &path, const char *command, int retries);
    // Kills every process of a group; 0 when it is empty at the end.
    int terminate_tasks_of_group(const string &group);
    // A step that cannot be checkpointed has its starter registered; a
    // failure drains the daemon.
    void trackStarter(const string &stepId, int starterPid);
    // The calling thread's configuration error number (-1 until a freezer
    // or file operation of the thread failed), and setting it. A thread
    // without its record ends the process.
    static int cfgErrno();
    static void cfgErrno(int value);

    // The thread "Startd::removeJob": the step (a new'd id) is killed.
    static void removeJob(void *stepId);

    // The starters' and the job-queue daemon's work the shutdown waits for.
    void incrShutdownActiveCount();
    void decrShutdownActiveCount();

    Semaphore shutdown_lock{1, 0};
    std::atomic<int> shutting_down{0};
    std::atomic<int> number_of_networks{-1};
    std::atomic<int> poll_count{0};
    int polls_per_update = 24;
    float machine_factor = 1.0f;

  private:
    // The error path reads the cluster's settings and the machine stanza.
    friend class BadAdapters;
    static ZqCluster *cluster();
    static int64_t clusterInt(Kw keyword, int64_t fallback);
    static string clusterText(Kw keyword);
    // The machine stanza of this host with a reference, or null.
    static ZqMachineStanza *localMachineStanza();
    // Throws ZqError for a configuration the daemon cannot run with.
    void checkParameters();
    void checkPrestartedStarters(ZqMachineStanza &machine);
    // PATH gains /etc:/usr/etc (or is made); the other entries stay.
    void init_environ();
    // Waits for the step work, at most 60 s; shutdown_lock is held for
    // write and released during the wait.
    void active_starters_wait();
    // Sets the intervals; the caller holds shutdown_lock for write.
    void armTimers(const TimerIntervals &t);
    // Queues the shutdown notice to the manager, which posts sent once it
    // was delivered or given up; whether the queue took it.
    bool queueShutdownNotice(MachineQueue &queue, Semaphore &sent);
    // SendAllAdapters to the central manager and the resource manager, and
    // to the region manager when the machine has a region.
    void sendAllAdapters(bool atStart);

    StarterTable starterTable_;
    AdapterHeartbeats adapterHeartbeats_;
    BadAdapters badAdapters_;
    std::unique_ptr<StartdLinuxCpuAffinity> cpuAffinity_;
    std::atomic<bool> smtStateKnown_{false};
    std::unique_ptr<StarterLogPrinter> starter_log_printer = std::make_unique<StarterLogPrinter>();
    // The daemon's own group's name (its pid) once tracking started, and
    // whether this daemon mounted the freezer hierarchy.
    std::mutex trackingLock_;
    string startdPid;
    bool freezerMounted_ = false;
    pid_t startParent_ = -1;
    std::unique_ptr<IntervalTimer> contextTimer_, statusTimer_, acctTimer_, limitTimer_,
        jobAcctLimitTimer_, terminatedJobTimer_;
    string localMachineName_;
    string regionName_;
    std::mutex localMachineLock_;
    std::mutex machineGroupInstanceLock_;
    ZqMachineGroupInstance *machineGroupInstance_ = nullptr;
    string machineGroupInstanceGroup_;
    string baseName_;
    std::atomic<bool> ioErrorMailed_{false};
    void ioErrorMail();

  public:
    // The configured administrators, each followed by a blank.
    static string administrators();
    // The last lines of the daemon's log, read as data, end a mail.
    void appendLogTail(LocalMailer &mail);
    // After a resume a new status-file or switch-table error is handled
    // again.
    void rearmErrorMails();

  private:
    // Starts body on the thread "Startd::drainStartd"; without it the
    // daemon ends with 1.
    void startDrainThread(void (*body)(void *));
    // Mails the administrators that a prolog or epilog cannot run (on a
    // thread of its own: the caller holds the configuration).
    void PrologErrorMail(const char *kind, const string &path);
    std::mutex poolLimitsLock_;
    PoolLimits poolLimits_;
    string starter_path;
    string unix_stream_path, unix_dgram_path;
    // The process's new environment (the process keeps pointing into it).
    std::vector<string> environ_;
    std::vector<char *> environPointers_;

    Semaphore shutdown_count_lock{1, 0};
    int shutdown_active_count = 0;
    // The shutdown's wait for the step work, ended early by the last
    // decrement.
    std::mutex shutdownEventLock_;
    std::condition_variable shutdownEvent_;
    bool shutdownEventPosted_ = false;
};
