// ZqNetProcess: the process frame of the multi-threaded daemons. Signals
// reach the hooks on the signal thread; every listener has a thread of its
// own and every accepted connection is served on a thread of its own; the
// main thread serves by waiting until the process ends.
//
// It also keeps the daemon's view of the managers (the central manager and
// the resource and region managers) and the queues towards them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "runtime/net/CommandTable.h"
#include "runtime/net/MachineQueue.h"
#include "runtime/process/NetProcess.h"

class Mailer;
class ManagerSilence;

class ZqNetProcess : public NetProcess {
  public:
    explicit ZqNetProcess(int kind);
    ~ZqNetProcess() override;

    static ZqNetProcess *theZqNetProcess;

    // The command line (NetProcess::initialize), then an empty command
    // table.
    int initialize(int argc, char **argv) override;
    // shutdown, then the end of the process with status.
    void exit(int status) override;
    // Stops the frame's work: listeners are cancelled and closed, no new
    // threads start, the manager queues are purged.
    virtual void shutdown();
    // The parameters, the administrator identity, the connection limits,
    // then init_queues.
    void init_params() override;
    // The administrator identity (ZelkorUid, ...) from TARV_ADMIN.
    void init_administrator();
    // INBOUND_REQUEST_TIMEOUT and MAX_INBOUND_CONNECTIONS.
    void init_connection_limits();
    // Machine authentication from the configuration in force; a daemon
    // that cannot authenticate does not start.
    void do_sec_setup() override;
    virtual void init_queues();

    void initCommandTable(int size = CommandTable::kDefaultSize);

    // Lets main return rc (the process ends with main's return).
    void stopServing(int rc);

    // The managers: their host names and the ports of their services
    // (0: not known).
    // Whether the job-queue daemons of other clusters may connect (the
    // job-queue daemon's multicluster requests).
    virtual bool servesOtherClusters() const { return false; }
    virtual int negotiatorPort() { return 0; }
    virtual int collectorPort() { return 0; }
    virtual int resourceManagerPort() { return 9618; }
    virtual int regionalManagerPort() { return 9680; }
    string centralManager();
    string resourceManager();
    string regionalManager();
    // A new central manager (resource manager, region manager): the queues
    // towards it follow.
    void cmChange(const string &host);
    void resdChange(const string &host);
    // The region manager's queue follows; a daemon may first tell the old
    // one it is no longer watched.
    virtual void regmgrChange(const string &host);
    virtual void reset_cm_queues(const string &host);
    // Seconds of silence after which the central manager counts as gone;
    // the daemon sets it from its configuration (heartbeatTimeout).
    int centralManagerTimeout() const { return cmTimeout_.load(); }
    void setCentralManagerTimeout(int seconds) { cmTimeout_.store(seconds); }
    // How long the central manager has been silent, shared by the queues
    // that reach it; each failed connection calls cmRecovery.
    const std::shared_ptr<ManagerSilence> &cmSilence() const { return cmSilence_; }
    // The same for the region manager: each failed connection to it calls
    // regmgrRecovery.
    int regionManagerTimeout() const { return regmgrTimeout_.load(); }
    void setRegionManagerTimeout(int seconds) { regmgrTimeout_.store(seconds); }

    // Each queues t (nonzero) or refuses it while the manager is not known
    // (0), as MachineQueue::enQueue does: t is never the caller's to
    // delete.
    int queueNegotiator(OutboundTransAction *t);
    int queueCollector(OutboundTransAction *t);
    int queueResourceManager(OutboundTransAction *t);
    int queueRegionalManager(OutboundTransAction *t);
    // The queues themselves, for drain and unblock.
    MachineQueue &negotiatorQueue() { return *negotiator_; }
    MachineQueue &collectorQueue() { return *collector_; }
    MachineQueue &resourceManagerQueue() { return *resmgr_; }
    MachineQueue &regionalManagerQueue() { return *regmgr_; }
    virtual void drainNegotiator() { negotiator_->drain(); }

    bool shuttingDown() const;

    // Appends the last kMailedLogLines lines of this process's log file
    // (the default printer's) to mail, read by the process itself (no
    // other program runs); nothing for a process that logs to no file, a
    // line saying so for a log that cannot be read.
    static constexpr int kMailedLogLines = 20;
    static void tailLogIntoMail(Mailer &mail);
    // Tells this cluster's administrators that another cluster could not
    // be reached, quoting the message that was to go there; a process
    // without administrators to tell does nothing.
    virtual void sendLocalMailAdmin(const string &cluster, const string &, const string &,
                                    const string &text, const string &earlier) {}

  protected:
    // Past the central manager's time-out the local master hears of it
    // (CMtimeout, 66); while a notice still waits for the master no more
    // are queued. notice makes the transaction, which counts itself in
    // cmTimeoutsWaiting_ while it lives.
    void tellMasterCmSilent(const string &cm, int seconds,
                            const std::function<OutboundTransAction *()> &notice);
    std::atomic<int> cmTimeoutsWaiting_{0};
    // RegMgrTimeout (197) in the same way.
    void tellMasterRegMgrSilent(const string &regmgr, int seconds);
    std::atomic<int> regmgrTimeoutsWaiting_{0};

    int startListener(ListenInfo *info) override;
    void startSignalDelivery() override;
    int serve() override;

  private:
    static void listenerBody(void *arg);
    void setManager(string &slot, MachineQueue *queue, const string &host);

    mutable std::mutex lock_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    int stopCode_ = 0;
    bool shuttingDown_ = false;
    string cm_, resmgrHost_, regmgrHost_;
    std::shared_ptr<ManagerSilence> cmSilence_, regmgrSilence_;
    std::atomic<int> cmTimeout_{1800}, regmgrTimeout_{1800};
    MachineQueue *negotiator_;
    MachineQueue *collector_;
    MachineQueue *resmgr_;
    MachineQueue *regmgr_;
};
