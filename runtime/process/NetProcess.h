// The process frame. Every program has one process object; its main is
// NetProcess::main, which calls the object's hooks initialize, config,
// set_sigs and startThreads in this order on the main thread and then
// serves until the process ends. The hooks with defaults here tell the frame
// what it needs: the service names and ports of the listeners, the names of
// the program, the log settings, the communication directory.
//
// The frame has two forms: ZqNetProcess for the multi-threaded daemons
// (listener, connection, queue, timer and signal threads) and
// ZqSingleNetProcess for programs that do all their work on one thread
// (SingleThread::dispatcher).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/base/String.h"
#include "runtime/net/ListenInfo.h"

class Step;

class NetProcess {
  public:
    // kind: 1 for a daemon, 2 for a program started by a daemon.
    explicit NetProcess(int kind);
    virtual ~NetProcess();
    NetProcess(const NetProcess &) = delete;
    NetProcess &operator=(const NetProcess &) = delete;

    // The process object of this process (the one whose main runs).
    static NetProcess *theNetProcess;

    virtual int main(int argc, char **argv);
    virtual void startThreads() {}
    // Ends the process with status.
    virtual void exit(int status);
    // The command line: -c dir (communication directory), -C dir (core
    // directory), -f (in the foreground); other options are the program's.
    // Nonzero stops the start.
    virtual int initialize(int argc, char **argv);
    // The parameters: init_params by default.
    virtual void config();
    virtual void set_sigs() {}
    virtual void usage() {}

    // Listeners (null or 0: none).
    virtual const char *netprocessService() { return nullptr; }
    virtual int netprocessStreamPort() { return 0; }
    virtual int netprocessDgramPort() { return 0; }
    virtual const char *netprocessUnixPath() { return nullptr; }
    virtual const char *netprocessUnixDgramPath() { return nullptr; }
    // The port of a daemon kind's listener on every machine (its stream or
    // datagram port; 0 when it has none or it is not known).
    virtual int daemonPort(int routeKind, SocketType type);
    // The address the listeners bind to; empty for every address.
    virtual string netprocessAddress() { return string(); }

    virtual const char *myName();
    virtual const char *myDebugName() { return "debug"; }
    virtual const char *myDCEName() { return nullptr; }
    // Each listener thread reports its opening (failed nonzero).
    virtual void handleOpenReturn(int failed) {}

    // Logging: the log file (empty: standard error), the debug flags, the
    // largest log size in bytes (0: no limit), the lines the in-memory log
    // buffer keeps, and whether the log is emptied when opened.
    virtual void init_printer(int level);
    virtual void form_logfilename(string &name) { name = ""; }
    virtual uint64_t get_debugflags() { return 1; }
    virtual long get_max_log_size() { return 0; }
    virtual int get_max_logbuffer_size() { return 0; }
    virtual int get_trunc_on_open() { return 0; }

    // Reads the parameters (the log set-up among them); also the body of a
    // reconfiguration.
    virtual void init_params();
    // The daemon kind this process writes into route-flag words when it
    // has one of its own (0: the kind given to setRouteKind).
    virtual int transactionOrigin() { return 0; }
    virtual void listen() {}

    // Signal hooks; the defaults of HUP, INT, QUIT and TERM are the
    // subclass's, the rest do nothing.
    virtual void handleSighup() {}
    virtual void handleSigint() {}
    virtual void handleSigquit() {}
    virtual void handleSigterm() {}
    virtual void handleSigtstp() {}
    virtual void handleSigusr1() {}
    virtual void handleSigusr2() {}
    virtual void handleSigcont() {}
    virtual void handleSigpipe() {}

    virtual int statusUpdateAck(int value, Step *) { return value; }
    // Security set-up of the start, after config and before any listener
    // opens; nothing by default.
    virtual void do_sec_setup() {}
    // A manager has been silent for seconds; nothing by default.
    virtual void cmRecovery(const string &cm, int seconds) {}
    virtual void regmgrRecovery(const string &regmgr, int seconds) {}
    virtual void resdRecovery() {}
    // Marks of reconfigured and dynamic adapters, kept by the daemons that
    // use them.
    virtual void set_reconfig_adapters() {}
    virtual void clear_reconfig_adapters() {}
    virtual int get_reconfig_adapters() { return 0; }
    virtual void set_dynamic_adapters() {}
    virtual void clear_dynamic_adapters() {}
    virtual int get_dynamic_adapters() { return 0; }
    virtual string getProcessUidName();
    // The communication directory: -c, else the configured one.
    virtual string commDirectory();
    // The communication directory of the configuration (empty: none).
    virtual string clusterCommDirectory() { return string(); }

    // Signals the process handles: the hook of each registered signal runs
    // on the signal thread (or the dispatcher).
    void registerSignal(int sig);
    // Calls the hook of sig.
    void dispatchSignal(int sig);

    // Listeners. Each answers the listener thread's number (or, in a
    // single-threaded process, 0 once the listener is open), or a negative
    // value when it could not be started.
    int startStreamConnectionThread();
    int startStreamConnectionThread(InetListenInfo *info);
    int startDgramConnectionThread();
    int startDgramConnectionThread(InetListenInfo *info);
    int enableUnixConnection();
    int enableUnixConnection(UnixListenInfo *info);
    int enableUnixDgramConnection();
    int enableUnixDgramConnection(UnixListenInfo *info);
    // Cancels and closes every listener started through the frame.
    void closeListeners();

    InetListenInfo &streamListener() { return streamListener_; }
    InetListenInfo &dgramListener() { return dgramListener_; }
    UnixListenInfo &unixListener() { return unixListener_; }
    UnixListenInfo &unixDgramListener() { return unixDgramListener_; }

    // Writes the log buffer next to the log file (or into TARV_LOG_DUMP_DIR
    // or /tmp); 0 on success.
    int dumpLogBuffer();
    // Ends the process at once with status, writing the log buffer first
    // when status is nonzero.
    [[noreturn]] void terminate(int status);

    int processKind() const { return kind_; }
    const string &coreDirectory() const { return coreDir_; }
    bool foreground() const { return foreground_; }
    const string &logFileName() const { return logFileName_; }

    static bool singleThreaded() { return singleThreaded_; }

  protected:
    // Starts serving a listener; the multi-threaded and single-threaded
    // frames do it their own way.
    virtual int startListener(ListenInfo *info) = 0;
    // Makes signals reach dispatchSignal.
    virtual void startSignalDelivery() = 0;
    // What main does after startThreads; its answer is main's.
    virtual int serve() = 0;

    void setRouteKind(int kind);
    // Reads the configuration afresh under the configuration semaphore
    // (unless this thread holds it for write already), logging each file's
    // report line; when it cannot be read the built-in defaults apply.
    // label names the caller in the semaphore's trace.
    void readConfiguration(const char *label);
    static bool singleThreaded_;

  private:
    int launch(ListenInfo *info);

    int kind_;
    string commDir_;
    string coreDir_;
    bool foreground_ = false;
    string logFileName_;
    InetListenInfo streamListener_;
    InetListenInfo dgramListener_{0, nullptr, SOCK_DGRAM};
    UnixListenInfo unixListener_;
    UnixListenInfo unixDgramListener_{nullptr, SOCK_DGRAM};
    std::vector<ListenInfo *> started_;
};
