/*
 * Runs a process from start to end: main() publishes the process object, sets up signals, reads
 * the command line and settings, then starts the threads and serves. Subclasses supply the
 * differing parts through virtual hooks, and the frame fixes their order. Listeners of each type
 * pass through launch(), which remembers the started ones so that closeListeners() can stop them
 * together. Signals come back through dispatchSignal() to one hook each. The log file name chosen
 * by init_printer() later decides where dumpLogBuffer() writes.
 */
#include "runtime/process/NetProcess.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/base/Log.h"
#include "runtime/config/ConfigReport.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/net/SemaphoreConfig.h"
#include "runtime/net/TransAction.h"
#include "runtime/process/SignalThread.h"
#include "runtime/security/MachineAuth.h"

NetProcess *NetProcess::theNetProcess = nullptr;
bool NetProcess::singleThreaded_ = false;

NetProcess::NetProcess(int kind) : kind_(kind) {}

NetProcess::~NetProcess() {
    closeListeners();
    // Cleared only if it still points here, so destroying another process object leaves the
    // current one in place.
    if (theNetProcess == this) theNetProcess = nullptr;
}

void NetProcess::readConfiguration(const char *label) {
    // A caller that already holds the semaphore for write keeps it after the return; otherwise it
    // is taken and released here, around both the reload and the logging of its report.
    const bool take = !SemaphoreConfig::holdsWrite();
    if (take) SemaphoreConfig::p(label);
    ConfigReport report;
    int rc = ZqConfig::reload(new ZqConfig, report);
    for (const ConfigReport::Entry &e : report.entries())
        dprintfx(D::ALWAYS, "%s: %s\n", e.file.c_str(), e.text.c_str());
    if (rc < 0)
        dprintfx(D::ALWAYS, "%s: The configuration could not be read; built-in defaults apply.\n",
                 myName());
    if (take) SemaphoreConfig::v(label);
}

int NetProcess::main(int argc, char **argv) {
    // Set before anything else, because fatal errors and log texts find the process object through
    // this pointer.
    theNetProcess = this;
    if (argc > 0 && argv && argv[0]) setProgramName(argv[0]);
    if (transactionOrigin() != 0) setRouteKind(transactionOrigin());
    // Before any thread starts, so that every thread inherits the mask.
    startSignalDelivery();
    // A nonzero answer ends main with 1 before the configuration is read or a thread of the
    // daemon's own is started.
    if (initialize(argc, argv) != 0) return 1;
    config();
    // After the configuration is read, before any listener opens.
    do_sec_setup();
    set_sigs();
    startThreads();
    return serve();
}

void NetProcess::exit(int status) {
    terminate(status);
}

int NetProcess::initialize(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (!a || a[0] != '-') continue;
        if (std::strcmp(a, "-f") == 0) {
            foreground_ = true;
        } else if (std::strcmp(a, "-c") == 0 && i + 1 < argc) {
            // The value is consumed with its option, so it is not examined as an option itself:
            // "-c -f" sets the directory to "-f" and leaves foreground_ false. A "-c" or "-C" in
            // last place has no value and is passed over.
            commDir_ = argv[++i];
        } else if (std::strcmp(a, "-C") == 0 && i + 1 < argc) {
            coreDir_ = argv[++i];
        }
    }
    return 0;
}

void NetProcess::config() {
    init_params();
}

void NetProcess::init_params() {
    init_printer(1);
}

int NetProcess::daemonPort(int routeKind, SocketType type) {
    bool dgram = type == ZQ_SOCKET_DGRAM;
    switch (routeKind) {
        case ZQ_ROUTE_SCHEDD:
            return dgram ? 0 : 9605;
        case ZQ_ROUTE_STARTD:
            return dgram ? 9615 : 9611;
        case ZQ_ROUTE_MASTER:
            return dgram ? 9617 : 9616;
        case ZQ_ROUTE_RESMGR:
            return dgram ? 0 : 9618;
        case ZQ_ROUTE_REGMGR:
            return dgram ? 0 : 9680;
        default:
            return 0;
    }
}

const char *NetProcess::myName() {
    return programName();
}

void NetProcess::init_printer(int) {
    string name;
    form_logfilename(name);
    // The hook may leave the name empty, which selects standard error.
    uint64_t flags = get_debugflags();
    LogBuffer &buffer = LogBuffer::instance();
    buffer.setCapacity(
        static_cast<size_t>(get_max_logbuffer_size() > 0 ? get_max_logbuffer_size() : 0));
    buffer.setDebugFlags(flags);
    Printer *printer;
    if (!name.empty()) {
        auto *file = new PrinterToFile(name.c_str(), get_max_log_size(), get_trunc_on_open() != 0);
        if (!file->isOpen()) {
            dprintfx(D::ALWAYS, "%s: Cannot open the log file %s; logging to standard error.\n",
                     myName(), name.c_str());
            delete file;
            printer = new PrinterToStderr;
            // With the name cleared, logFileName() reports no file and a later buffer dump does
            // not go beside a file that could not be opened.
            name = "";
        } else {
            printer = file;
        }
    } else {
        printer = new PrinterToStderr;
    }
    logFileName_ = name;
    printer->setDebugFlags(flags);
    // The printer becomes the default only after its flags are set.
    Printer::setDefPrinter(printer);
}

string NetProcess::getProcessUidName() {
    char buf[1024];
    passwd pw;
    passwd *found = nullptr;
    // getpwuid_r() can return 0 and still find no entry, so both results are tested. An unknown
    // user, or an entry too large for the buffer, falls through to a string made from the uid.
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found)
        return string(found->pw_name);
    return string(static_cast<int>(geteuid()));
}

string NetProcess::commDirectory() {
    // The first non-empty answer is kept, so a directory given with -c wins and a later change of
    // the configured one is not noticed. While it is empty, each call asks again.
    if (commDir_.empty()) commDir_ = clusterCommDirectory();
    return commDir_;
}

void NetProcess::registerSignal(int sig) {
    // The handler captures this object, which must therefore outlive any delivery of the signal.
    SignalThread::registerSignal(sig, [this](int s) { dispatchSignal(s); });
}

void NetProcess::dispatchSignal(int sig) {
    switch (sig) {
        case SIGHUP: {
            // The hook runs first, so the keys are re-read after whatever reconfiguration it
            // performs.
            handleSighup();
            // Every daemon takes in the machines added to or removed from
            // the authorized keys; a failure is logged and keeps the old set.
            string why;
            if (MachineAuth::reload(why) < 0)
                dprintfx(D::ALWAYS,
                         "%s: Cannot re-read the authorized keys: %s. The machines authorized "
                         "before stay in force.\n",
                         myName(), why.c_str());
            break;
        }
        case SIGINT:
            handleSigint();
            break;
        case SIGQUIT:
            handleSigquit();
            break;
        case SIGTERM:
            handleSigterm();
            break;
        case SIGTSTP:
            handleSigtstp();
            break;
        case SIGUSR1:
            handleSigusr1();
            break;
        case SIGUSR2:
            handleSigusr2();
            break;
        case SIGCONT:
            handleSigcont();
            break;
        case SIGPIPE:
            handleSigpipe();
            break;
        default:
            break;
    }
}

int NetProcess::startStreamConnectionThread() {
    const char *service = netprocessService();
    int port = netprocessStreamPort();
    // A service name alone is enough; the listener then gets port 0. With neither a port nor a
    // name there is nothing to open, and the answer is -1.
    if (port <= 0 && !(service && *service)) return -1;
    streamListener_.setPort(port > 0 ? port : 0);
    streamListener_.setService(service);
    streamListener_.address = netprocessAddress();
    return startStreamConnectionThread(&streamListener_);
}

int NetProcess::startStreamConnectionThread(InetListenInfo *info) {
    // The caller's listener must match the socket type of the starter: a datagram listener is
    // refused here, and the datagram starters refuse stream ones.
    if (!info || info->isDatagram()) return -1;
    return launch(info);
}

int NetProcess::startDgramConnectionThread() {
    int port = netprocessDgramPort();
    if (port <= 0) return -1;
    dgramListener_.setPort(port);
    dgramListener_.address = netprocessAddress();
    return startDgramConnectionThread(&dgramListener_);
}

int NetProcess::startDgramConnectionThread(InetListenInfo *info) {
    if (!info || !info->isDatagram()) return -1;
    return launch(info);
}

int NetProcess::enableUnixConnection() {
    const char *path = netprocessUnixPath();
    if (!path || !*path) return -1;
    unixListener_.setPath(path);
    return enableUnixConnection(&unixListener_);
}

int NetProcess::enableUnixConnection(UnixListenInfo *info) {
    if (!info || info->isDatagram()) return -1;
    return launch(info);
}

int NetProcess::enableUnixDgramConnection() {
    const char *path = netprocessUnixDgramPath();
    if (!path || !*path) return -1;
    unixDgramListener_.setPath(path);
    return enableUnixDgramConnection(&unixDgramListener_);
}

int NetProcess::enableUnixDgramConnection(UnixListenInfo *info) {
    if (!info || !info->isDatagram()) return -1;
    return launch(info);
}

int NetProcess::launch(ListenInfo *info) {
    int rc = startListener(info);
    // Zero counts as started, since a single-threaded process has no thread number to return. Only
    // the pointer is stored, so a caller's own listener must stay alive until closeListeners() has
    // run.
    if (rc >= 0) started_.push_back(info);
    return rc;
}

void NetProcess::closeListeners() {
    // Every listener is cancelled before the first is closed. Emptying the list afterwards makes a
    // second call, such as the destructor's, do nothing.
    for (ListenInfo *info : started_) info->cancel();
    for (ListenInfo *info : started_) info->close();
    started_.clear();
}

int NetProcess::dumpLogBuffer() {
    string path;
    // A log file "/logs/a" gives "/logs/a.buffer", the same path on each dump. Without a log file
    // the pid in the name keeps processes of the same name apart, and an empty TARV_LOG_DUMP_DIR
    // counts as unset.
    if (!logFileName_.empty()) {
        path = logFileName_ + ".buffer";
    } else {
        const char *dir = std::getenv("TARV_LOG_DUMP_DIR");
        path = string::format("%s/%s.buffer.%d", dir && *dir ? dir : "/tmp", myName(),
                              static_cast<int>(getpid()));
    }
    return dumpLogsToFile(path.c_str());
}

void NetProcess::terminate(int status) {
    if (status != 0) dumpLogBuffer();
    // _exit() does not flush stdio buffers, so pending output would be lost without this.
    fflush(nullptr);
    // Other threads are still running: the static destructors that exit()
    // would run could pull their objects away from under them.
    _exit(status);
}

void NetProcess::setRouteKind(int kind) {
    setLocalRouteKind(kind);
}
