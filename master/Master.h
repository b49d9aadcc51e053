// Master: the master daemon's process object. It checks the machine and its
// configuration, starts the daemons the configuration wants here, each on a
// supervising thread of its own (DaemonProcess), restarts them within the
// restart budget, passes reconfigurations on and stops them on shutdown.
// Master::theMaster points to it while the process lives.
//
// Locks, always in this order: shuttingDownLock_, daemonListLock_, one
// daemon's own lock. roleLock_ guards only the manager roles' state and is
// released before any of the others is taken.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "master/DaemonProcess.h"
#include "master/ManagerRole.h"
#include "runtime/config/Keyword.h"
#include "runtime/process/Timer.h"
#include "runtime/process/ZqNetProcess.h"
#include "runtime/sync/Semaphore.h"

class ActiveScheddList;
class ControlParms;
class FileSystemIntervalTimer;
class OutboundTransAction;
struct MasterConfig;
class ZqMachine;

// Lowers every daemon's restart count by one each period.
class RestartTimer : public IntervalTimer {
  public:
    RestartTimer() = default;
    ~RestartTimer() override { stop(); }

  protected:
    void do_action() override;
};

// Asks the resource manager for the active job-queue daemons, backing off
// from 5 seconds to every ten minutes; each arming starts again at 5.
class ScheddHostTimer : public IntervalTimer {
  public:
    ScheddHostTimer() : IntervalTimer(1) {}
    ~ScheddHostTimer() override { stop(); }
    void arm();

  protected:
    void do_action() override;
};

class Master : public ZqNetProcess {
  public:
    enum daemon_index { CM = 0, SCHEDD = 1, STARTD = 2, KBDD = 3, REGMGR = 4, RESD = 5, SLOTS = 6 };
    // The destinations of drain and resume orders.
    enum order_kind { KIND_SCHEDD = 1, KIND_STARTD = 4 };

    Master();
    ~Master() override;

    static Master *theMaster;
    // 1 unless the first argument is -f; forked: main forked a child that
    // is this process, and its parent waits to be released.
    static int background;
    static bool forked;
    static pid_t parent;
    static int quietmode;

    int main(int argc, char **argv) override;
    int initialize(int argc, char **argv) override;
    void config() override;
    void init_params() override;
    void init_printer(int level) override;
    void set_sigs() override;
    void startThreads() override;
    void usage() override;
    // Ends the process at once with code (status 1 during a shutdown).
    void exit(int code) override;
    [[noreturn]] void shutdown() override;
    void handleOpenReturn(int failed) override;

    const char *netprocessService() override { return "Tarv_master"; }
    int netprocessStreamPort() override;
    int netprocessDgramPort() override;
    // COMM/.master_sun: a local process proves its user there.
    const char *netprocessUnixPath() override;
    int daemonPort(int routeKind, SocketType type) override;
    int negotiatorPort() override;
    int collectorPort() override;
    int resourceManagerPort() override;
    int regionalManagerPort() override;
    const char *myName() override { return "Tarv_master"; }
    const char *myDebugName() override { return "master_debug"; }
    const char *myDCEName() override { return "Tarv_master_DCE"; }
    int transactionOrigin() override { return 9; }
    void form_logfilename(string &name) override;
    uint64_t get_debugflags() override;
    long get_max_log_size() override;
    int get_max_logbuffer_size() override;
    int get_trunc_on_open() override;
    // COMM, tested once for every user; a refused directory is mailed to
    // the administrators and ends the master.
    string commDirectory() override;
    void set_dynamic_adapters() override { dynamicAdapters_ = 1; }
    void clear_dynamic_adapters() override { dynamicAdapters_ = 0; }
    int get_dynamic_adapters() override { return dynamicAdapters_; }

    void handleSighup() override;
    void handleSigint() override;
    void handleSigquit() override;
    void handleSigterm() override;

    // The first request wins: it starts the shutdown thread, which stops the
    // daemons and ends the process with code; later requests do nothing.
    void requestShutdown(int code);
    void sigShutdown() { requestShutdown(1); }
    // Control SHUTDOWN: a shutdown request with code 0.
    void shutdownCmd();
    // Control RECYCLE: the daemons stop and the master program runs anew
    // with -r in this process.
    void restart_master();
    bool shuttingDown();
    void reconfigCmd();

    // The orders of Control, passed on to the daemons this master runs
    // (kind: KIND_SCHEDD or KIND_STARTD); flush goes to the central manager.
    void sendDrainCommand(int kind);
    void sendResumeCommand(int kind);
    void sendDrainClassCommand(int kind, ControlParms *record);
    void sendResumeClassCommand(int kind, ControlParms *record);
    void sendFlushCommand();
    void sendSuspendCommand();
    void sendAcctEventCommand(ControlParms *record);
    void sendDumplogsCommand();

    // The switches in the daemons; enableLogs also switches this master's
    // own log and answers whether it was on before.
    int enableLogs(int on);
    void enableSavelogs(int on);
    void enableAccounting(int on);
    void enableReservationAccounting(int on);
    // A manager role's new holder. The send* functions run when this
    // machine's role daemon announced itself: they tell the masters listed
    // after this machine, this machine's daemons and the machines outside
    // the role's list. The sendLocal* ones tell only this machine's daemons
    // the recorded holder.
    enum manager_role { ROLE_CM = 0, ROLE_RESD = 1, ROLE_REGMGR = 2 };
    void sendCMnotifications();
    void sendRESDnotifications();
    void sendRegMgrnotifications();
    void sendLocalCMnotifications();
    void sendLocalRESDnotifications();
    void sendLocalRegMgrnotifications();
    // An announcement of host from another master: recorded, then told to
    // this machine's daemons.
    void managerNotified(int role, const string &host);
    string managerHolder(int role);
    void setManagerHolder(int role, const string &host);
    // Manager-role failover of the central-manager, resource-manager and
    // region-manager roles (ROLE_CM, ROLE_RESD, ROLE_REGMGR; the last for
    // this machine's region): built from the configuration, ticked by
    // the role's timer, moved by the other masters' heartbeats and notices.
    void role_init(int role);
    void role_parameters(int role, int interval, int timeout);
    void role_tick(int role);
    void role_heartbeat(int role, const string &sender);
    // An announcement of host from another master; true when it is not
    // ignored (the holder is recorded and this machine's daemons told).
    bool role_notified(int role, const string &host);
    void role_request(int role, const string &sender);
    void role_retiring(int role, const string &sender);
    void role_timeout(int role, const string &host);
    bool roleActive(int role);
    // Replaces the file-system monitor of the last configuration.
    void start_fs_monitor();

    // The active job-queue daemons the resource manager reported: the
    // public ones, each time starting one further on.
    std::vector<string> getActivePublicSchedds();
    void setActiveSchedds(const std::vector<ZqMachine *> &machines);
    // A machine's new protocol version, passed on to every daemon here.
    void reset_protocol(const string &machine, int version);
    // Saving log files failed: the administrators are mailed once per
    // configuration.
    void savelogFailed();

    // Supervision.
    void runnableDaemons(std::vector<int> &wanted);
    int validateRunnableDaemons(std::vector<int> &wanted);
    int moveDaemons();
    int startStopReconfig(const std::vector<int> &wanted, std::vector<DaemonProcess *> &stopped);
    void terminateDaemons();
    void decrementRestartCounts();
    void obituary(int status, const string &name, const string &program, const string &log);
    void mail_exceeded_restarts_per_hour(const char *name);
    // Mails text to the administrators with the last lines of the master's
    // own log when lines is positive.
    void mail_to_admin(const char *subject, const string &text, int lines);
    void run_tarvrc();
    void give_startup_errors(const char *name, int port);

    int restartsPerHour() const { return restartsPerHour_; }
    int restartInterval() const { return restartInterval_; }
    bool noDaemons() const { return noDaemons_ > 0; }
    bool passDrained() const { return passDrained_; }
    // Whether name, a host of the configuration, is this machine.
    static bool isThisMachine(const string &name);

  private:
    // The configuration database's pool and raw buffers (MasterConfigService.cpp);
    // the process ends when they cannot be had.
    void openConfigDatabase(const MasterConfig &master);
    // The configuration service's listener (MasterConfigService, port 9601
    // unless configured), started where the configuration lives in a database.
    int startConfigConnectionThread();
    InetListenInfo configListener_;
    // Whether the slot holds a daemon (daemon_list_lock held).
    bool occupied(int slot) const { return daemons_[slot] != nullptr; }
    // Queues t to this machine's daemon of routeKind; a refusal is logged.
    void queueLocal(int routeKind, OutboundTransAction *t);
    static void startShutdown(void *master);
    static void recycle(void *master);
    static void sigintShutdownRestart(void *master);
    void init_environ();
    void write_to_stderr();
    void versionModes();
    void compareVersionFiles(bool &differ);
    void stopTimers();
    void terminateUserProcesses();
    // A failed check: the end at once on the first configuration, else a
    // shutdown (daemons run).
    void failCheck();
    // Ends the waiting parent with SIGKILL: whoever started the master
    // returns.
    void releaseParent();
    // The log lines of one manager role's heartbeat parameters.
    struct RoleTexts {
        const char *heartbeat, *timeout, *intervalWarning, *retriesWarning;
    };
    void roleParameters(const RoleTexts &texts, int role);
    // Records host as the role's holder and tells this machine's daemons.
    void recordAndTell(int role, const string &host);
    std::vector<string> recipients();
    void waitForStopped(std::vector<DaemonProcess *> &stopped);
    void sendRoleNotifications(int role);
    // What a role's state change leaves to do once roleLock_ is released:
    // start or stop the role daemon, the timer's new period in seconds.
    struct RoleChange {
        enum Kind { NONE, TAKE_OVER, STEP_BACK } kind = NONE;
        int period = 0;
    };
    // These four run with roleLock_ held.
    RoleChange check_on(int role, time_t now);
    RoleChange enter_state(int role, time_t now);
    RoleChange exit_state(int role, int index, time_t now);
    RoleChange notify_locked(int role, const string &host, bool &told);
    void send_heartbeats(int role);
    void apply(int role, const RoleChange &change);
    void send_requests(int role);
    void role_period(int role, int seconds);
    // Records host as the role's holder; recorded: a change, logged and
    // written to the role's record.
    void changeLastKnown(int role, const string &host, bool recorded);
    // A reconfiguration first hands roles held as an alternate back.
    void retireActiveAlternates();
    void startRoleDaemon(int slot);
    void stopRoleDaemon(int slot);
    struct RoleRecycle {
        Master *master;
        int slot;
    };
    static void recycleRoleDaemon(void *recycle);
    // 169 to the central manager when neither daemon runs here.
    void noticeDaemonsRunHere();

    string argv0_, baseName_;
    string masterPath_, masterLog_, bin_;
    int versionMode_ = 0;
    int keepStderr_ = 0;
    int noDaemons_ = 0;
    int recycled_ = 0;
    bool passDrained_ = false;
    int reconfigCount_ = 0;
    int publishObituaries_ = 1;
    int obituaryLines_ = 25;
    int restartsPerHour_ = 12;
    int restartInterval_ = 300000;
    int machineAuthenticate_ = 0;
    std::atomic<int> saveLogsEnabled_{1};
    int dynamicAdapters_ = 0;
    bool parentReleased_ = false;
    string comm_;
    string unixPath_;
    int saveLogsSwitch_ = 1;
    std::mutex printingLock_;
    // The log's debug flags while printing is off, else 0.
    uint64_t printingOff_ = 0;
    FileSystemIntervalTimer *fsTimer_ = nullptr;
    // The recorded holder of each manager role.
    std::mutex holdersLock_;
    string holders_[3];

    // shutting_down_lock: the flag and the code the process ends with. A
    // shutdown request holds it exclusively, moveDaemons shared, so that
    // no daemon starts once a shutdown has begun.
    std::shared_mutex shutdownRequests_;
    std::atomic<int> shuttingDownFlag_{0};
    std::atomic<int> exitCode_{0};
    std::atomic<bool> restarting_{false};

    // daemon_list_lock: the six slots.
    Semaphore daemonListLock_{1, 0};
    DaemonProcess *daemons_[SLOTS] = {};
    RestartTimer restartTimer_;
    std::unique_ptr<ActiveScheddList> activeSchedds_;
    ScheddHostTimer scheddHostTimer_;
    // The central-manager and resource-manager roles.
    std::mutex roleLock_;
    ManagerRole roles_[3];
    RoleTimer cmrTimer_{ROLE_CM}, resdrTimer_{ROLE_RESD}, regmgrrTimer_{ROLE_REGMGR};

    // listening_count: the listeners that have not reported their opening.
    std::mutex listeningLock_;
    std::condition_variable listeningDone_;
    int listeningCount_ = 0;
};
