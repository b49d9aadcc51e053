// The master's file-system monitor set-up and the switches it (and the
// small services) turn in the daemons: logs, log saving and accounting.
#include <cstring>

#include "master/FileSystemMonitor.h"
#include "master/Master.h"
#include "master/commands/BinaryControlCommand.h"
#include "runtime/base/Log.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/config/ZqMachineStanza.h"
#include "runtime/net/Socket.h"
#include "runtime/sync/Thread.h"

namespace {
// Passes the switches for logging, log saving and accounting on to the daemons in the table, and
// sets up timed checks of the directories they use. The enable methods hold daemonListLock_ for
// reading while they queue a numbered command for each occupied slot concerned; those for logs and
// log saving also keep a state of the master's own. start_fs_monitor retires the old timer,
// chooses the directories from the configuration, the daemons that run here and saveLogsSwitch_,
// and gives the monitors it builds to a new timer.
constexpr int64_t kJobAccounting = 0x1;
// Both constants are single bits tested in the ACCT value, so 0x9 turns both kinds on and 0x8 only
// this one.
constexpr int64_t kReservationAccounting = 0x8;

// Keeps the final slash: "/a/b/history" gives "/a/b/" and "/history" gives "/". A bare "history"
// gives ".", the current directory.
string directoryOf(const string &path) {
    const char *slash = std::strrchr(path.c_str(), '/');
    if (!slash) return string(".");
    // The added 1 takes the slash itself into the copied length.
    return string(std::string(path.c_str(), slash - path.c_str() + 1).c_str());
}
}  // namespace

// Returns 1 if the master's own printing was on before the call, else 0, so a caller can put the
// old state back. Without a printer the answer is 1. The daemons are told in any case, even when
// the master's own state does not change.
int Master::enableLogs(int on) {
    daemonListLock_.pr();
    // The table stays locked for reading while commands are queued, so no slot can be emptied
    // between the occupied test and the queueing. Each daemon gets a command object of its own.
    if (occupied(STARTD)) queueLocal(ZQ_ROUTE_STARTD, new BinaryControlCommand(111, on));
    if (occupied(SCHEDD)) queueLocal(ZQ_ROUTE_SCHEDD, new BinaryControlCommand(111, on));
    if (occupied(CM)) queueNegotiator(new BinaryControlCommand(111, on));
    if (occupied(REGMGR)) queueRegionalManager(new BinaryControlCommand(111, on));
    daemonListLock_.v();
    // The shared pointer keeps this printer alive for the whole call, even if the default printer
    // is replaced meanwhile.
    std::shared_ptr<Printer> printer = Printer::defPrinter();
    if (!printer) return 1;
    std::lock_guard<std::mutex> guard(printingLock_);
    // printingOff_ is both state and store: 0 while printing is on, and the saved debug flags
    // while it is off.
    const bool wasOn = printingOff_ == 0;
    // The message must come before the flags are cleared, or it would not be printed itself. The
    // test of wasOn keeps a second "off" from overwriting the saved flags with 0.
    if (wasOn && !on) {
        dprintfx(D::ALWAYS, "Logs being turned off\n\n--------------------\n\n");
        // Printing stops: the printer accepts no category until resumed.
        printingOff_ = printer->debugFlags();
        printer->setDebugFlags(0);
    } else if (!wasOn && on) {
        // Here the order is the reverse: the flags are restored first so that the resuming message
        // gets through.
        printer->setDebugFlags(printingOff_);
        printingOff_ = 0;
        dprintfx(D::ALWAYS, "++++++++++++++++++++\n\nResuming logs\n");
    }
    return wasOn ? 1 : 0;
}

// Besides telling the daemons, this records the switch for start_fs_monitor. Monitors already
// running are not changed; the new setting counts when the monitor is next started.
void Master::enableSavelogs(int on) {
    daemonListLock_.pr();
    if (occupied(STARTD)) queueLocal(ZQ_ROUTE_STARTD, new BinaryControlCommand(112, on));
    if (occupied(SCHEDD)) queueLocal(ZQ_ROUTE_SCHEDD, new BinaryControlCommand(112, on));
    if (occupied(CM)) queueNegotiator(new BinaryControlCommand(112, on));
    if (occupied(REGMGR)) queueRegionalManager(new BinaryControlCommand(112, on));
    daemonListLock_.v();
    dprintfx(D::ALWAYS, on ? "Request received to resume save logs\n"
                           : "Request received to disable save logs\n");
    // Any non-zero argument is stored as 1.
    saveLogsSwitch_ = on ? 1 : 0;
}

// Only the schedd is told, and the master keeps no copy of the setting. If no schedd is in the
// table the call has no effect.
void Master::enableAccounting(int on) {
    daemonListLock_.pr();
    if (occupied(SCHEDD)) queueLocal(ZQ_ROUTE_SCHEDD, new BinaryControlCommand(113, on));
    daemonListLock_.v();
}

// Independent of job accounting: the command has its own number, so either kind can be switched
// without the other.
void Master::enableReservationAccounting(int on) {
    daemonListLock_.pr();
    if (occupied(SCHEDD)) queueLocal(ZQ_ROUTE_SCHEDD, new BinaryControlCommand(145, on));
    daemonListLock_.v();
}

// May be called again after the configuration has changed: each call that finds a cluster replaces
// the timer. Without a cluster it returns before touching the old timer, which then goes on as it
// was.
void Master::start_fs_monitor() {
    static const char *const fn = "void Master::start_fs_monitor()";
    ZqConfig *config = ZqConfig::current();
    ZqCluster *c = config ? config->this_cluster : nullptr;
    if (!c) {
        dprintfx(D::ALWAYS, "%s: Filesystem monitor cannot be started because cluster does not exist\n",
                 fn);
        return;
    }
    if (fsTimer_) {
        // A check in progress is not waited for here.
        int rc = Thread::start(&FileSystemIntervalTimer::destroy, fsTimer_,
                               "FileSystemIntervalTimer::destroy");
        if (rc < 0)
            dprintfx(D::ALWAYS,
                     "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n", fn,
                     Thread::active_thread_count(), Thread::errorText(rc).c_str());
        // Cleared here because the object has been handed to the destroying thread, and because an
        // interval below 1 returns without setting a new timer.
        fsTimer_ = nullptr;
    }
    const int minutes = static_cast<int>(c->intValue(Kw::FS_INTERVAL));
    // An interval below 1 turns monitoring off. The old timer has been retired by then, so no
    // checks go on at the former interval.
    if (minutes < 1) {
        dprintfx(D::ALWAYS, "%s: Filesystem monitor interval is %d minutes so no monitoring will occur.\n",
                 fn, minutes);
        return;
    }
    // Both stay false when this machine has no stanza. The spool, execute and both history
    // directories are then passed over.
    bool startd = false, schedd = false;
    if (ZqMachineStanza *local = config->findMachine(Socket::localHostName())) {
        startd = local->startdRunsHere();
        schedd = local->scheddRunsHere();
        local->rel_ref(fn);
    }
    const int64_t acct = c->intValue(Kw::ACCT);
    const string history = c->stringValue(Kw::HISTORY);
    const string reservations = c->stringValue(Kw::RESERVATION_HISTORY);
    const string savelogs = c->stringValue(Kw::SAVELOGS);
    // One row of the table below. An empty dir means that the directory is not watched and the
    // skipped text is logged instead. The setter marks a monitor as serving this kind of directory
    // and is called on its size and inode monitors alike.
    struct Watched {
        string dir;
        const char *initialising, *skipped;
        void (FileSystemMonitor::*setter)(int);
        const char *sizeMade, *sizeFound, *inodeMade, *inodeFound;
    };
    // The conditions stand in the dir column: a directory is left empty when its daemon does not
    // run here, its switch is off or its setting is missing. With a schedd here, both history
    // files set and ACCT at 0x8, the job history row is skipped and the reservation row is kept.
    const Watched watched[] = {
        {c->stringValue(Kw::LOG), "Initializing file system monitor for log directory: %s\n", nullptr,
         &FileSystemMonitor::setLogs, "Create filesystem object for log files\n",
         "Found existing filesystem object for log files\n", "Create inode object for log files\n",
         "Found existing inode object for log files\n"},
        {saveLogsSwitch_ && !savelogs.empty() ? savelogs : string(),
         "Initializing file system monitor for savelogs directory: %s\n",
         "savelogs is empty -- will not monitor\n", &FileSystemMonitor::setSavelogs,
         "Create filesystem object for savelog files\n",
         "Found existing filesystem object for savelog files\n",
         "Create inode object for savelog files\n", "Found existing inode object for savelog files\n"},
        {schedd ? c->stringValue(Kw::SPOOL) : string(),
         "Initializing file system monitor for spool directory: %s\n",
         "Schedd not running here -- will not monitor spool\n", &FileSystemMonitor::setSchedd,
         "Create filesystem object for spool\n", "Found existing filesystem object for spool\n",
         "Create inode object for spool\n", "Found existing inode object for spool\n"},
        {startd ? c->stringValue(Kw::EXECUTE) : string(),
         "Initializing file system monitor for execute directory: %s\n",
         "Startd not running here -- will not monitor execute directory\n",
         &FileSystemMonitor::setStartd, "Create filesystem object for executable files\n",
         "Found existing filesystem object for executable files\n",
         "Create inode object for executable files\n",
         "Found existing inode object for executable files\n"},
        {schedd && (acct & kJobAccounting) && !history.empty() ? directoryOf(history) : string(),
         "Initializing file system monitor for history directory: %s\n",
         "Accounting not enabled here -- will not monitor history file\n",
         &FileSystemMonitor::setHistory, "Create filesystem object for history directory\n",
         "Found existing filesystem object for history directory\n",
         "Create inode object for history directory\n",
         "Found existing inode object for history directory\n"},
        {schedd && (acct & kReservationAccounting) && !reservations.empty()
             ? directoryOf(reservations)
             : string(),
         "Initializing file system monitor for reservation history directory: %s\n",
         "Reservation accounting not enabled here -- will not monitor reservation history file\n",
         &FileSystemMonitor::setReservationHistory,
         "Create filesystem object for reservation history directory\n",
         "Found existing filesystem object for reservation history directory\n",
         "Create inode object for reservation history directory\n",
         "Found existing inode object for reservation history directory\n"},
    };
    const ConfigValue &fsNotify = c->value(Kw::FS_NOTIFY), &fsSuspend = c->value(Kw::FS_SUSPEND),
                      &fsTerminate = c->value(Kw::FS_TERMINATE),
                      &inNotify = c->value(Kw::INODE_NOTIFY),
                      &inSuspend = c->value(Kw::INODE_SUSPEND),
                      &inTerminate = c->value(Kw::INODE_TERMINATE);
    // The casts make the argument match %lld on platforms where int64_t is not long long.
    auto b = [](int64_t v) { return string::format("%lld B", static_cast<long long>(v)); };
    auto i = [](int64_t v) { return string::format("%lld", static_cast<long long>(v)); };
    // The formatted strings are temporaries that live until this whole call ends, so the pointers
    // from c_str() stay valid while it prints.
    dprintfx(D::ALWAYS,
             "%s:\n\tNotify Interval = %d minute%s\n\tFilesystem Size Notify range = %s bytes to %s bytes\n\tFilesystem Size Suspend range = %s bytes to %s bytes \n\tFilesystem Size Terminate range = %s bytes to %s bytes \n\tInode Size Notify range = %s bytes to %s bytes\n\tInode Size Suspend range = %s bytes to %s bytes \n\tInode Size Terminate range = %s bytes to %s bytes \n",
             fn, minutes, minutes == 1 ? "" : "s", b(fsNotify.first()).c_str(),
             b(fsNotify.second()).c_str(), b(fsSuspend.first()).c_str(),
             b(fsSuspend.second()).c_str(), b(fsTerminate.first()).c_str(),
             b(fsTerminate.second()).c_str(), i(inNotify.first()).c_str(),
             i(inNotify.second()).c_str(), i(inSuspend.first()).c_str(),
             i(inSuspend.second()).c_str(), i(inTerminate.first()).c_str(),
             i(inTerminate.second()).c_str());
    // Two lists, because create gets the list it may add to, and a size monitor must not be
    // counted among the inode monitors.
    std::vector<std::unique_ptr<FileSystemMonitor>> sizes, inodes;
    for (const Watched &w : watched) {
        if (w.dir.empty()) {
            dprintfx(D::ALWAYS, "%s", w.skipped);
            continue;
        }
        dprintfx(D::ALWAYS, w.initialising, w.dir.c_str());
        // Each directory is handled twice, first for space and then for inodes.
        for (bool inode : {false, true}) {
            auto &list = inode ? inodes : sizes;
            // create either adds a monitor to the list or returns one that is already there.
            // Comparing the list's length before and after tells the two apart.
            const size_t before = list.size();
            FileSystemMonitor *m = inode ? FileSystemInodeMonitor::create(w.dir, list)
                                         : FileSystemSizeMonitor::create(w.dir, list);
            // Without a monitor this one check is left out; the directory's other check and the
            // remaining rows still go ahead.
            if (!m) continue;
            // Thresholds go only to a new monitor. If the log directory makes one and the spool
            // directory finds the same one, the second pass adds just the directory; otherwise one
            // shortage would be handled twice.
            if (list.size() > before) {
                const char *name = inode ? "Available Inodes" : "File System Size";
                const char *unit = inode ? "" : "B";
                const ConfigValue &t = inode ? inTerminate : fsTerminate;
                const ConfigValue &s = inode ? inSuspend : fsSuspend;
                const ConfigValue &no = inode ? inNotify : fsNotify;
                // The monitor takes ownership of each threshold. The thresholds receive a plain
                // pointer to this master, which does not keep it alive.
                m->addThreshhold(
                    std::make_unique<TerminateThreshhold>(name, unit, t.first(), t.second(), this));
                m->addThreshhold(
                    std::make_unique<SuspendThreshhold>(name, unit, s.first(), s.second(), this));
                m->addThreshhold(
                    std::make_unique<NotifyThreshhold>(name, unit, no.first(), no.second(), this));
                dprintfx(D::ALWAYS, "%s", inode ? w.inodeMade : w.sizeMade);
            } else {
                m->addDir(w.dir);
                dprintfx(D::ALWAYS, "%s", inode ? w.inodeFound : w.sizeFound);
            }
            (m->*w.setter)(1);
        }
    }
    // The timer takes one list, so the inode monitors are moved behind the size monitors. The
    // entries left in inodes are null afterwards.
    for (auto &m : inodes) sizes.push_back(std::move(m));
    // From here on the timer owns all the monitors, and the next call of this method hands it over
    // for destruction.
    fsTimer_ = new FileSystemIntervalTimer(std::move(sizes), minutes);
}
