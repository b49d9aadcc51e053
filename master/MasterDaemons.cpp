// The master's daemon table: which daemons are wanted here, starting,
// signalling and stopping them, and the mail about them.
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <shared_mutex>

#include "master/LogTail.h"
#include "master/Master.h"
#include "runtime/base/Catalog.h"
#include "runtime/base/Log.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/config/ZqRegion.h"
#include "runtime/mail/LocalMailer.h"
#include "runtime/net/Socket.h"
#include "runtime/security/Administrator.h"

namespace {
// Works out which daemon slots should be filled on this machine and makes the table daemons_ agree
// with that. runnableDaemons gives the wanted slots both to validateRunnableDaemons, which checks
// without starting anything, and to moveDaemons, which has startStopReconfig start, recheck or
// stop them. Stopped daemons leave the table under daemonListLock_ and are waited for once it is
// released. fold merges the slots' results into one code, and a negative code makes moveDaemons
// ask for a shutdown. The mail methods take their addressees from recipients and send nothing when
// there are none.
constexpr const char *kRunnable = "Master::runnableDaemons";

// With lines at 0 or below, lastLines is not called and nothing is appended. A log that cannot be
// read is named in the mail as well as in the master's log, so the reader learns why the tail is
// missing.
void appendTail(LocalMailer &mail, const string &path, int lines) {
    std::deque<std::string> tail;
    if (lines > 0 && !lastLines(path, lines, tail)) {
        dprintfx(D::ALWAYS, "Can't open %s\n", path.c_str());
        mail.append_line("Can't open %s\n", path.c_str());
        return;
    }
    for (const std::string &line : tail) mail.append_line("%s\n", line.c_str());
}

// Keeps 1 only while all results are 1. The first other result replaces it, a 0 can still give way
// to a negative value, and a negative value stays. Results 1, 0, -2, 1 give 1, 0, -2, -2.
void fold(int &combined, int result) {
    if (combined == 1)
        combined = result;
    else if (combined == 0 && result < 1)
        combined = result;
}
}  // namespace

// Sets one entry per slot, 1 where the daemon is wanted. Each early return leaves the slots not
// yet reached at 0: without a cluster nothing is wanted, while a machine without a stanza can
// still run the daemons of the two roles tested first.
void Master::runnableDaemons(std::vector<int> &wanted) {
    static const char *const label = "void Master::runnableDaemons(SimpleVector<int>&)";
    wanted.assign(SLOTS, 0);
    ZqConfig *config = ZqConfig::current();
    ZqCluster *c = config ? ZqConfig::this_cluster : nullptr;
    if (!c) return;
    // A role's daemon runs where the role is held.
    if (roleActive(ROLE_CM)) {
        wanted[CM] = 1;
        dprintfx(D::GENERAL, "%s - CM_runs_here = true\n", kRunnable);
    }
    if (roleActive(ROLE_RESD)) {
        wanted[RESD] = 1;
        dprintfx(D::GENERAL, "%s - RESD_runs_here = true\n", kRunnable);
    }
    ZqMachineStanza *local = config->findMachine(Socket::localHostName());
    if (!local) return;
    wanted[STARTD] = local->startdRunsHere() ? 1 : 0;
    dprintfx(D::GENERAL, "%s - Startd_runs_here = %s\n", kRunnable, wanted[STARTD] ? "true" : "false");
    wanted[SCHEDD] = local->scheddRunsHere() ? 1 : 0;
    dprintfx(D::GENERAL, "%s - Schedd_runs_here = %s\n", kRunnable, wanted[SCHEDD] ? "true" : "false");
    wanted[KBDD] = local->xRunsHere() ? 1 : 0;
    dprintfx(D::GENERAL, "%s - Kbdd_runs_here = %s\n", kRunnable, wanted[KBDD] ? "true" : "false");
    // The name is copied before the stanza is released, since local may not be used after rel_ref.
    const string regionName = local->region();
    local->rel_ref(label);
    ZqRegion *region = regionName.empty() ? nullptr : c->getRegion(regionName);
    if (!region) return;
    const std::vector<string> managers = region->regionManagers();
    // Only the first name in the region's list is looked up. The list is tested for being empty
    // before front() is called, which is undefined on an empty vector.
    ZqMachineStanza *manager =
        managers.empty() || managers.front().empty() ? nullptr : config->findMachine(managers.front());
    if (!manager) {
        // No manager the configuration knows: nothing to run here.
        dprintfx(D::ALWAYS,
                 "%s: Region %s names no known region manager; no region manager runs here.\n",
                 myName(), regionName.c_str());
    } else {
        manager->rel_ref(label);
        // The region manager runs where its role is held.
        wanted[REGMGR] = roleActive(ROLE_REGMGR) ? 1 : 0;
    }
    dprintfx(D::GENERAL, "%s - RegMgr_runs_here = %s\n", kRunnable, wanted[REGMGR] ? "true" : "false");
}

// A dry run: each wanted slot gets a temporary DaemonProcess that is validated and released, and
// daemons_ is not touched. The wanted list is left filled for the caller. With no slot wanted the
// result is 1.
int Master::validateRunnableDaemons(std::vector<int> &wanted) {
    static const char *const label = "int Master::validateRunnableDaemons(SimpleVector<int>&)";
    runnableDaemons(wanted);
    int combined = 1;
    for (int slot = 0; slot < SLOTS; ++slot) {
        if (wanted[slot] != 1) continue;
        DaemonProcess *d = DaemonProcess::allocateDaemonProcess(slot);
        d->get_ref(label);
        fold(combined, d->validate());
        d->rel_ref(label);
    }
    return combined;
}

// Returns 1 without looking at the table when a shutdown is already under way, otherwise the
// merged result of startStopReconfig.
int Master::moveDaemons() {
    std::vector<DaemonProcess *> stopped;
    int rc;
    {
        // The flag is tested and the daemons are started under one shared lock, so a thread that
        // takes shutdownRequests_ exclusively cannot get in between. The block ends before the
        // wait and before requestShutdown, so neither holds that thread up.
        std::shared_lock<std::shared_mutex> guard(shutdownRequests_);
        if (shuttingDownFlag_.load()) return 1;
        std::vector<int> wanted;
        runnableDaemons(wanted);
        rc = startStopReconfig(wanted, stopped);
    }
    waitForStopped(stopped);
    if (rc < 0) {
        dprintfx(D::ALWAYS, "Tarvex will be terminated.\n");
        requestShutdown(1);
    }
    return rc;
}

// Compares each slot's present state with the wanted one. The list wanted must have SLOTS entries,
// as runnableDaemons gives it. The caller must pass stopped on to waitForStopped, which gives back
// the table's references.
int Master::startStopReconfig(const std::vector<int> &wanted,
                              std::vector<DaemonProcess *> &stopped) {
    static const char *const label = "daemon table";
    // Changes to the table are made under p(); methods that only look at the slots take pr().
    daemonListLock_.p();
    int combined = 1;
    for (int slot = 0; slot < SLOTS; ++slot) {
        DaemonProcess *d = daemons_[slot];
        if (!d && wanted[slot]) {
            DaemonProcess *fresh = DaemonProcess::allocateDaemonProcess(slot);
            // This reference is the table's own. It is given back below if validation does not
            // return 1, otherwise in waitForStopped after the daemon has been taken out.
            fresh->get_ref(label);
            int valid = fresh->validate();
            // Any result but 1 leaves the slot empty, so the next pass finds it wanted and vacant
            // and tries again with a new object.
            if (valid == 1) {
                daemons_[slot] = fresh;
                fresh->startDaemonThread();
            } else {
                fresh->rel_ref(label);
            }
            fold(combined, valid);
        } else if (!d) {
            // Folding in 1 never changes the combined result, so idle and stopped slots count as
            // success.
            fold(combined, 1);
        } else if (wanted[slot]) {
            fold(combined, d->revalidate());
        } else {
            // Here the daemon is only told to stop. All unwanted daemons get the word before the
            // first is waited for, so they can end side by side.
            d->stop();
            stopped.push_back(d);
            daemons_[slot] = nullptr;
            fold(combined, 1);
        }
    }
    daemonListLock_.v();
    return combined;
}

// Call it without daemonListLock_, or one slow daemon would block everybody who needs the table.
// After rel_ref the pointers may be dead, so the list is cleared.
void Master::waitForStopped(std::vector<DaemonProcess *> &stopped) {
    for (DaemonProcess *d : stopped) {
        d->waitForExit();
        d->rel_ref("daemon table");
    }
    stopped.clear();
}

void Master::terminateDaemons() {
    std::vector<DaemonProcess *> stopped;
    daemonListLock_.p();
    // The loop variable is a reference to the slot, so setting it to null empties the table
    // itself. By the time the lock is released no reader can find a daemon that is ending.
    for (DaemonProcess *&d : daemons_) {
        if (!d) continue;
        d->stop();
        stopped.push_back(d);
        d = nullptr;
    }
    daemonListLock_.v();
    waitForStopped(stopped);
}

void Master::decrementRestartCounts() {
    daemonListLock_.pr();
    for (DaemonProcess *d : daemons_)
        if (d) d->decrementRestartCount();
    daemonListLock_.v();
}

// The list ends at the first empty name, which is not skipped: "a", "", "b" gives only "a". No
// cluster gives an empty list.
std::vector<string> Master::recipients() {
    std::vector<string> names;
    ZqCluster *c = ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
    if (!c) return names;
    for (const string &name : c->administrators()) {
        if (name.empty()) break;
        names.push_back(name);
    }
    return names;
}

namespace {
// Each name is followed by a space, the last one too, so "a" and "b" give "a b ".
string joined(const std::vector<string> &names) {
    string text;
    for (const string &name : names) text += name + " ";
    return text;
}
}  // namespace

// The status is a raw wait status, not an exit code.
void Master::obituary(int status, const string &name, const string &program, const string &log) {
    dprintfx(D::GENERAL, "Entering Master::obituary\n");
    const std::vector<string> names = recipients();
    if (!publishObituaries_ || names.empty()) return;
    const string to = joined(names);
    dprintfx(D::ALWAYS, "Sending obituary to %s\n", to.c_str());
    const string host = Socket::localHostName();
    LocalMailer mail;
    mail.initialize(to, string(), string(Catalog::text(20, 32, "Tarvex Problem\n")));
    // The signal number has a meaning only when WIFSIGNALED holds, so that is tested first. On
    // Linux a status of 9 is reported as signal 9, and 256 as exit status 1.
    if (WIFSIGNALED(status))
        mail.append_line(Catalog::format(20, 33, "\"%s\" on \"%s\" died due to signal %d\n\n"),
                         name.c_str(), host.c_str(), WTERMSIG(status));
    else
        mail.append_line(
            Catalog::format(20, 34, "\"%s (configured as %s)\" on \"%s\" exited with status %d.\n\n"),
            name.c_str(), program.c_str(), host.c_str(), WEXITSTATUS(status));
    // Heading and footer give the number of lines asked for, even when the log holds fewer.
    mail.append_line(
        Catalog::format(20, 35, "***** The last %d lines of the \"%s\" logfile follow: *****\n\n"),
        obituaryLines_, name.c_str());
    appendTail(mail, log, obituaryLines_);
    mail.append_line(
        Catalog::format(20, 36, "\n ***** End of the last %d lines of the \"%s\" logfile *****\n\n"),
        obituaryLines_, name.c_str());
    if (mail.send() != 0) dprintfx(D::ALWAYS, "The obituary of %s could not be mailed.\n", name.c_str());
    dprintfx(D::GENERAL, "Leaving Master::obituary\n");
}

// Only spreads the news: the shutdown that the text announces is not requested here.
void Master::mail_exceeded_restarts_per_hour(const char *name) {
    dprintfx(D::GENERAL, "Entering Master::mail_exceeded_restarts_per_hour\n");
    const std::vector<string> names = recipients();
    if (names.empty()) return;
    const string to = joined(names);
    dprintfx(D::ALWAYS, "Sending mail to %s\n", to.c_str());
    LocalMailer mail;
    mail.initialize(to, string(), string(Catalog::text(20, 32, "Tarvex Problem\n")));
    // The catalogue text goes in as an argument, so a percent sign in a translation is not taken
    // for a conversion.
    mail.append_line("%s", Catalog::text(20, 37, "HELP!\n\n"));
    mail.append_line(
        Catalog::format(20, 38, "The Tarv_master Daemon on [%s] has exceeded %d restarts/hour for [%s]\n"),
        Socket::localHostName().c_str(), restartsPerHour_, name);
    mail.append_line("%s", Catalog::text(20, 39, "Tarvex will be terminated.\n"));
    mail.send();
    dprintfx(D::ALWAYS, "%s daemon exceeded Restarts_Per_Hour\n", name);
    dprintfx(D::ALWAYS, "Tarvex will be terminated.\n");
}

void Master::mail_to_admin(const char *subject, const string &text, int lines) {
    const std::vector<string> names = recipients();
    if (names.empty()) return;
    const string to = joined(names);
    dprintfx(D::ALWAYS, "Sending mail to %s\n", to.c_str());
    LocalMailer mail;
    mail.initialize(to, string(), string(subject));
    mail.append_line("%s\n\n", text.c_str());
    // With lines at 0 or below the headings are left out along with the tail. The tail is read
    // from masterLog_, which init_params sets.
    if (lines > 0) {
        mail.append_line(
            Catalog::format(20, 35, "***** The last %d lines of the \"%s\" logfile follow: *****\n\n"),
            lines, masterLog_.c_str());
        appendTail(mail, masterLog_, lines);
        mail.append_line(
            Catalog::format(20, 36, "\n ***** End of the last %d lines of the \"%s\"  *****\n\n"),
            lines, masterLog_.c_str());
    }
    mail.send();
}

void Master::run_tarvrc() {
    if (ZelkorHome.empty()) return;
    const string path = ZelkorHome + "/.zqrc";
    struct stat st {};
    // lstat examines a link itself, so a symbolic link fails the regular-file test below. A
    // missing script is no error and leaves no message.
    if (lstat(path.c_str(), &st) != 0) return;
    // The script runs as the administrator, and only when nobody else can
    // have written it.
    if (!S_ISREG(st.st_mode) || st.st_uid != ZelkorUid || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        dprintfx(D::ALWAYS,
                 "%s is not run: it must be a file of %s that no one else may write.\n",
                 path.c_str(), ZelkorUidName.c_str());
        return;
    }
    Process script;
    // The ids must be set before spawnv, because the shell starts with them.
    script.setIds(ZelkorUid, ZelkorGid);
    // The shell gets the script as its argument, so the file needs no execute permission. The
    // first list entry is the program's own name.
    int pid = script.spawnv(nullptr, "/bin/sh", {string("/bin/sh"), path});
    // A failure comes back as a negated errno value, which is why the sign is turned for strerror.
    if (pid < 0) {
        dprintfx(D::ALWAYS, "%s could not be run: %s.\n", path.c_str(), std::strerror(-pid));
        return;
    }
    // The master waits until the script ends, so a long script holds up init_params. Its wait
    // status is logged and has no further effect.
    script.waitForExit(0);
    dprintfx(D::GENERAL, "%s ran as %s, wait status %d.\n", path.c_str(), ZelkorUidName.c_str(),
             script.waitStatus());
}
