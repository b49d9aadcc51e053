// Process tracking in a cgroup-v1 freezer hierarchy: the daemon's group
// holds its starters, a sub-group per starter holds the processes of the
// step, so that a step can be frozen whole and everything it left behind
// killed when its starter ends. Every file operation runs as root.
#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/Log.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/security/EffectiveUser.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"

namespace {
constexpr uint64_t kDebug = 0x20000;
constexpr uint64_t kJobFlow = 0x100000;
// Retries after the first attempt, so a command is written at most six times.
constexpr int kRetries = 5;

// Any failure of stat counts as absent, including a path the current user may not reach.
bool exists(const string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Without a current configuration or a cluster in it, tracking counts as off.
bool trackingOn() {
    ZqCluster *c = ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
    return c && c->boolValue(Kw::PROCESS_TRACKING);
}

// Read from the configuration at each call; an unset or empty value falls back to the default
// path.
string freezerRoot() {
    ZqCluster *c = ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
    string root = c ? c->stringValue(Kw::FREEZER_ROOT) : string();
    return root.empty() ? string("/dev/freezer") : root;
}

// Parent of the groups of all daemons on the machine. Below it come a daemon's pid and then a
// starter's pid, as in /dev/freezer/Tarv/400/410 for starter 410 of daemon 400.
string topGroup() {
    return freezerRoot() + "/Tarv";
}

// Appends to pids without clearing it, so a caller that reads repeatedly must empty the list
// itself. A file that cannot be opened adds nothing, which looks the same as a group without
// tasks.
void pidsFromFile(const string &file, std::vector<int> &pids) {
    std::ifstream in(file.c_str());
    if (!in) {
        dprintfx(kDebug, "%s: Failed to open %s, errno=%d [%s]\n", "get_pids_from_file",
                 file.c_str(), errno, strerror(errno));
        return;
    }
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) pids.push_back(std::atoi(line.c_str()));
}

// The numbered sub-groups of dir (-1 for a name that is no number).
void pidsFromDir(const string &dir, std::vector<int> &pids) {
    DIR *d = opendir(dir.c_str());
    if (!d) {
        dprintfx(kDebug, "%s: Can not open directory %s, errno=%d [%s]\n", "get_pids_from_dir",
                 dir.c_str(), errno, strerror(errno));
        return;
    }
    while (dirent *e = readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        string path = dir + "/" + e->d_name;
        struct stat st {};
        // Leaves out the control files that the kernel puts in each group; lstat keeps a symbolic
        // link from passing as a directory.
        if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        char *end = nullptr;
        long n = std::strtol(e->d_name, &end, 10);
        // The whole name has to be a positive number: "410" gives 410, while "410x" and "0" give
        // -1. Callers that act on groups skip the -1.
        pids.push_back(end && *end == '\0' && n > 0 ? static_cast<int>(n) : -1);
    }
    closedir(d);
}

// The kernel lets rmdir remove a group although its control files are still there, but refuses
// while it holds tasks or sub-groups. Tasks must therefore be gone before this is called.
bool removeGroup(const string &group, const char *label) {
    if (rmdir(group.c_str()) == 0) {
        dprintfx(kDebug, "%s: remove directory %s\n", label, group.c_str());
        return true;
    }
    dprintfx(D::ALWAYS, "%s: can not remove directory %s, rc = %d, errno=%d [%s].\n", label,
             group.c_str(), -1, errno, strerror(errno));
    return false;
}

// Whether the daemon whose group this is still runs.
bool daemonAlive(int pid) {
    // Signal 0 tests for the process without sending anything. EPERM means that it exists but
    // belongs to another user, so it counts as running.
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}
}  // namespace

// Sets up tracking in a fixed order: the daemon's pid, the mounted hierarchy with its top group,
// then the daemon's own group, which needs both.
int Startd::process_tracking_start() {
    static const char *const label = "int Startd::process_tracking_start()";
    if (!trackingOn()) return 0;
    {
        std::lock_guard<std::mutex> guard(trackingLock_);
        // An empty startdPid tells the other tracking methods that tracking was not started, and
        // they then return 0 without doing anything.
        startdPid = string::format("%d", static_cast<int>(getpid()));
    }
    int rc = process_tracking_freezer_mount();
    dprintfx(kDebug, "%s: the startd's pid = %s, process_tracking_freezer_mount() return %d.\n",
             label, startdPid.c_str(), rc);
    if (rc != 0) {
        dprintfx(D::ALWAYS,
                 "Unable to mount freezer file system. process_tracking_freezer_mount failed with "
                 "rc=%i.\n",
                 rc);
        // A daemon that is configured to track but has no hierarchy to track in does not go on.
        terminate(1);
    }
    return process_tracking_register_startd();
}

// Leaves whatever exists already in place, so it can run on a machine where the hierarchy is
// mounted or another daemon has made the top group. The result is 0 when usable, -1 when a step
// failed, 1 when the control files are absent.
int Startd::process_tracking_freezer_mount() {
    static const char *const label = "int Startd::process_tracking_freezer_mount()";
    EffectiveUser::Scope root(0);
    const string mountPoint = freezerRoot();
    if (!exists(mountPoint) && mkdir(mountPoint.c_str(), 0644) != 0) {
        dprintfx(D::ALWAYS, "%s: can not make directory %s, errno=%d [%s]\n", label,
                 mountPoint.c_str(), errno, strerror(errno));
        return -1;
    }
    // A mounted hierarchy has a tasks file in its root, a plain directory has none, so this tells
    // whether a mount is needed.
    if (!exists(mountPoint + "/tasks")) {
        if (mount("freezer", mountPoint.c_str(), "cgroup", 0, "freezer") != 0) {
            dprintfx(D::ALWAYS, "%s: can not mount freezer file system to %s, errno=%d [%s]\n",
                     label, mountPoint.c_str(), errno, strerror(errno));
            return -1;
        }
        std::lock_guard<std::mutex> guard(trackingLock_);
        // Set only when this daemon did the mount. process_tracking_freezer_umount reads it and
        // leaves a hierarchy mounted by someone else in place.
        freezerMounted_ = true;
    }
    const string top = topGroup();
    if (!exists(top) && mkdir(top.c_str(), 0644) != 0) {
        dprintfx(D::ALWAYS, "%s: can not make directory %s, errno=%d [%s]\n", label, top.c_str(),
                 errno, strerror(errno));
        return -1;
    }
    // The kernel creates both files along with a group. Without them the directory is no freezer
    // group, and nothing could be listed or frozen through it.
    if (!exists(top + "/tasks") || !exists(top + "/freezer.state")) {
        dprintfx(D::ALWAYS,
                 "%s: error, tasks file or freezer.state file is not found in %s, "
                 "errno=%d [%s]\n",
                 label, top.c_str(), errno, strerror(errno));
        return 1;
    }
    return 0;
}

int Startd::process_tracking_register_startd() {
    static const char *const label = "int Startd::process_tracking_register_startd()";
    if (!trackingOn()) return 0;
    EffectiveUser::Scope root(0);
    const string group = topGroup() + "/" + startdPid;
    // A group of this name is left from an ended daemon that had the same pid. It can be removed
    // only when empty; if it still holds tasks or sub-groups, registration fails.
    if (exists(group) && rmdir(group.c_str()) != 0) {
        dprintfx(D::ALWAYS, "%s: can not remove directory %s, errno=%d [%s].\n", label,
                 group.c_str(), errno, strerror(errno));
        return -1;
    }
    if (mkdir(group.c_str(), 0644) != 0) {
        dprintfx(D::ALWAYS, "%s: can not make directory %s, errno=%d [%s].\n", label, group.c_str(),
                 errno, strerror(errno));
        return -1;
    }
    if (!exists(group + "/tasks") || !exists(group + "/freezer.state")) {
        dprintfx(D::ALWAYS, "%s: error, %s or %s does not exist, errno=%d [%s].\n", label,
                 (group + "/tasks").c_str(), (group + "/freezer.state").c_str(), errno,
                 strerror(errno));
        return 1;
    }
    return 0;
}

// Compares the sub-groups found with the starter table and logs the differences. It changes no
// group, and a sub-group that cannot be read is logged and passed over, so the result is 0
// throughout.
int Startd::process_tracking_get_starter_list() {
    static const char *const label = "int Startd::process_tracking_get_starter_list()";
    if (!trackingOn() || startdPid.empty()) return 0;
    EffectiveUser::Scope root(0);
    const string group = topGroup() + "/" + startdPid;
    std::vector<int> pids;
    pidsFromDir(group, pids);
    for (int pid : pids) {
        string file = group + string::format("/%d/freezer.state", pid);
        std::ifstream in(file.c_str());
        std::string state;
        if (!in) {
            dprintfx(D::ALWAYS, "%s: Failed to open %s, errno=%d [%s]\n", label, file.c_str(),
                     errno, strerror(errno));
            continue;
        }
        if (!std::getline(in, state)) {
            dprintfx(D::ALWAYS, "%s: Failed to read state info from file %s, errno=%d [%s]\n",
                     label, file.c_str(), errno, strerror(errno));
            continue;
        }
        dprintfx(kJobFlow, "%s: process tracking reports starter with pid=%d, state=%s\n", label,
                 pid, state.c_str());
        // The lookup is made just to see whether the step is known; a step found is given back at
        // once with rel_ref.
        StartdStep *step = starterTable_.findByStarter(pid, label);
        if (!step)
            dprintfx(D::ALWAYS, "%s: step with starter pid %d not found in StarterTable\n", label,
                     pid);
        else
            StartdStep::rel_ref(step, label);
    }
    return 0;
}

// Puts the starter into the daemon's group and makes an empty sub-group named after it. The
// starter itself stays outside the sub-group, so freezing the step does not freeze the starter.
// Failures leave their errno in cfgErrno for trackStarter to report.
int Startd::process_tracking_register_job(int pid) {
    static const char *const label = "int Startd::process_tracking_register_job(int)";
    if (!trackingOn() || startdPid.empty()) return 0;
    dprintfx(kJobFlow, "%s: Registering job with starter pid = %d with process tracking.\n", label,
             pid);
    EffectiveUser::Scope root(0);
    const string group = topGroup() + "/" + startdPid;
    const string tasks = group + "/tasks";
    dprintfx(kDebug, "%s: register starter's pid %d to file %s.\n", label, pid, tasks.c_str());
    FILE *f = std::fopen(tasks.c_str(), "a");
    if (!f) {
        // Saved first, because logging may overwrite errno before cfgErrno gets it.
        const int error = errno;
        dprintfx(D::ALWAYS, "%s: Can not open file %s, errno=%d [%s]\n", label, tasks.c_str(),
                 error, strerror(error));
        cfgErrno(error);
        return -1;
    }
    int written = std::fprintf(f, "%d\n", pid);
    // The text is buffered, so the kernel may see the pid, and refuse it, only when the file is
    // closed. fclose stands first in the test so that it runs even after a failed fprintf.
    if (std::fclose(f) != 0 || written <= 0) {
        const int error = errno;
        dprintfx(D::ALWAYS, "%s: Can not write pid %d into file %s, return %d, errno=%d [%s]\n",
                 label, pid, tasks.c_str(), written, error, strerror(error));
        cfgErrno(error);
        return -1;
    }
    const string sub = group + string::format("/%d", pid);
    // Also fails when a sub-group of this name is still there from an earlier starter with the
    // same pid.
    if (mkdir(sub.c_str(), 0644) != 0) {
        const int error = errno;
        dprintfx(D::ALWAYS, "%s: Can not make directory %s, return %d, errno=%d [%s]\n", label,
                 sub.c_str(), -1, error, strerror(error));
        cfgErrno(error);
        return -1;
    }
    if (!exists(sub + "/tasks") || !exists(sub + "/freezer.state")) {
        const int error = errno;
        dprintfx(D::ALWAYS, "%s: error, %s or %s does not exist, errno=%d [%s].\n", label,
                 (sub + "/tasks").c_str(), (sub + "/freezer.state").c_str(), error,
                 strerror(error));
        cfgErrno(error);
        return 1;
    }
    return 0;
}

// Registers a new starter. If that fails, processes the step leaves behind could no longer be
// found through its group, so the daemon is drained rather than left to take more work.
void Startd::trackStarter(const string &stepId, int starterPid) {
    int rc = process_tracking_register_job(starterPid);
    if (rc == 0) return;
    dprintfx(D::ALWAYS,
             "Process tracking failure occured for Step %s, rc=%d, errno=%d. \t\t\t\t\t\t\tStartd "
             "no longer able to track orphan processes as configured. \t\t\t\t\t\t\tAttempting to "
             "place Startd into drained state!\n",
             stepId.c_str(), rc, cfgErrno());
    drain();
}

// Freezes the step's sub-group as a whole, so processes that changed their parent or session are
// stopped as well. Nothing to do counts as success.
int Startd::process_tracking_suspend_job(int pid) {
    static const char *const label = "int Startd::process_tracking_suspend_job(int, int)";
    if (!trackingOn() || startdPid.empty()) return 0;
    string path = topGroup() + "/" + startdPid + string::format("/%d/freezer.state", pid);
    // The command returns the number of characters written, 7 for "FROZEN" with its newline, so
    // zero and below mean failure.
    if (send_process_tracking_cmd(path, "FROZEN", kRetries) <= 0) {
        dprintfx(D::ALWAYS, "%s: Failed to suspend job with starter pid %d.\n", label, pid);
        return -1;
    }
    dprintfx(kJobFlow, "%s: Suspended job with starter pid %d.\n", label, pid);
    return 0;
}

// Counterpart of the suspend, on the same freezer.state file. The thaw is not read back, so
// success means that the write was accepted.
int Startd::process_tracking_resume_job(int pid) {
    static const char *const label = "int Startd::process_tracking_resume_job(int, int)";
    if (!trackingOn() || startdPid.empty()) return 0;
    string path = topGroup() + "/" + startdPid + string::format("/%d/freezer.state", pid);
    if (send_process_tracking_cmd(path, "THAWED", kRetries) <= 0) {
        dprintfx(D::ALWAYS, "%s: Failed to resume job with starter pid %d.\n", label, pid);
        return -1;
    }
    dprintfx(kJobFlow, "%s: Resumed job with starter pid %d.\n", label, pid);
    return 0;
}

// Writes a command to a freezer.state file and, for FROZEN, reads the state back to see that it
// took effect. Returns the positive count of characters written, or zero or less once the attempts
// are used up. A file that cannot be opened ends the call at once without a retry.
int Startd::send_process_tracking_cmd(const string &path, const char *command, int retries) {
    static const char *const label = "int Startd::send_process_tracking_cmd(string, char*, int)";
    EffectiveUser::Scope root(0);
    const bool freeze = std::strncmp(command, "FROZEN", 6) == 0;
    int c = 0;
    for (int i = 0;; ++i) {
        FILE *f = std::fopen(path.c_str(), "w");
        if (!f) {
            const int error = errno;
            dprintfx(D::ALWAYS, "%s: Failed to open %s for write, errno=%d [%s]\n", label,
                     path.c_str(), error, strerror(error));
            cfgErrno(error);
            return -1;
        }
        c = std::fprintf(f, "%s\n", command);
        // The write may reach the kernel only at the close, so a failed close turns the attempt
        // into a failed one.
        if (std::fclose(f) != 0) c = -1;
        if (c > 0 && freeze) {
            // The kernel freezes the group's tasks one by one: the state is
            // read back after a pause.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::ifstream in(path.c_str());
            if (!in) {
                const int error = errno;
                dprintfx(D::ALWAYS, "%s: Failed to open %s for read, errno=%d [%s]\n", label,
                         path.c_str(), error, strerror(error));
                cfgErrno(error);
                return -1;
            }
            // While tasks are still stopping the kernel reports FREEZING, which does not match
            // FROZEN; the attempt then counts as failed and the command is written again.
            std::string line;
            if (!std::getline(in, line)) {
                dprintfx(D::ALWAYS, "%s: getline() error, return %d, errno=%d [%s]\n", label, -1,
                         errno, strerror(errno));
                c = -1;
            } else if (line.compare(0, std::strlen(command), command) != 0) {
                dprintfx(D::ALWAYS, "%s: state in %s can not be set to %s\n", label, path.c_str(),
                         command);
                c = -1;
            } else {
                dprintfx(kDebug, "%s: state in %s has been set to %s\n", label, path.c_str(),
                         command);
            }
        }
        if (c > 0) {
            dprintfx(kDebug, "%s: send command %s to file %s, return code %d\n", label, command,
                     path.c_str(), c);
            return c;
        }
        // i counts from 0, so with retries at 5 the loop leaves after the sixth failed attempt.
        if (i >= retries) break;
        dprintfx(D::ALWAYS, "%s: sleep and try to send cmd %s again. (%d)\n", label, command,
                 i + 1);
    }
    if (freeze) {
        // A group is never left half frozen.
        FILE *f = std::fopen(path.c_str(), "w");
        // The thaw undoes the attempt but does not turn it into a success: c keeps the failure and
        // is what the caller gets.
        if (!f) {
            const int error = errno;
            dprintfx(D::ALWAYS, "%s: Failed to open %s for write, errno=%d [%s]\n", label,
                     path.c_str(), error, strerror(error));
            cfgErrno(error);
        } else {
            const bool written = std::fprintf(f, "THAWED\n") > 0;
            const bool closed = std::fclose(f) == 0;  // closed whatever the write did
            if (!written || !closed) {
                const int error = errno;
                dprintfx(D::ALWAYS, "%s: Failed to write THAWED to %s, errno=%d [%s]\n", label,
                         path.c_str(), error, strerror(error));
                cfgErrno(error);
            }
        }
    }
    const int error = errno;
    dprintfx(D::ALWAYS, "%s: Process tracking command \"%s\" failed, rc = %d, errno=%d [%s]\n",
             label, command, c, error, strerror(error));
    cfgErrno(error);
    dprintfx(kDebug, "%s: send command %s to file %s, return code %d\n", label, command,
             path.c_str(), c);
    return c;
}

// Ends the tasks of a group in four steps: freeze, kill, thaw, wait. Freezing first keeps them
// from forking new tasks while the list is read and worked through. Returns 0 when the group was
// seen empty and the thaw went through, otherwise -1.
int Startd::terminate_tasks_of_group(const string &group) {
    static const char *const label = "int Startd::terminate_tasks_of_group(string)";
    dprintfx(kDebug, "%s: kill all tasks in %s\n", label, group.c_str());
    const string state = group + "/freezer.state";
    int result = 0;
    int rc = send_process_tracking_cmd(state, "FROZEN", kRetries);
    // A failed freeze is logged and the kill goes ahead; the wait at the end still shows whether
    // tasks remain.
    if (rc <= 0)
        dprintfx(D::ALWAYS, "%s: can not write FROZEN to %s, rc = %d\n", label, state.c_str(), rc);
    std::vector<int> pids;
    {
        EffectiveUser::Scope root(0);
        pidsFromFile(group + "/tasks", pids);
        // The group is frozen: none of these pids can be reused meanwhile.
        for (int pid : pids) {
            // A line that is no number reads as 0, and kill with 0 would signal the daemon's own
            // process group.
            if (pid <= 1) continue;
            dprintfx(D::ALWAYS, "%s: send SIGKILL to task %d\n", label, pid);
            // A frozen task cannot act on the signal yet. It stays pending until the thaw below,
            // which is why the thaw has to follow.
            kill(pid, SIGKILL);
        }
    }
    rc = send_process_tracking_cmd(state, "THAWED", kRetries);
    if (rc <= 0) {
        dprintfx(D::ALWAYS, "%s: can not write THAWED to %s, rc = %d\n", label, state.c_str(), rc);
        result = -1;
    }
    // The killed tasks leave the group once they have run and died.
    for (int tries = 0; tries < 50; ++tries) {
        // Emptied for each round because pidsFromFile appends. At most 50 rounds with 20 ms
        // between them give the tasks about one second to disappear.
        pids.clear();
        pidsFromFile(group + "/tasks", pids);
        if (pids.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Holds what the last round read, so it is empty when the group emptied in time.
    for (int pid : pids) {
        dprintfx(D::ALWAYS, "%s: error, task %d can not be terminated.\n", label, pid);
        result = -1;
    }
    return result;
}

namespace {
// The groups a starter's end looks in: this daemon's first, then those of
// daemons that have ended, whose starters a restarted daemon took over.
std::vector<int> groupsToClean(int self) {
    // With this daemon as 400, group 300 of an ended daemon and group 500 of a running one, the
    // result is 400, 300.
    std::vector<int> daemons;
    {
        EffectiveUser::Scope root(0);
        pidsFromDir(topGroup(), daemons);
    }
    std::vector<int> groups{self};
    for (int d : daemons)
        if (d > 0 && d != self && !daemonAlive(d)) groups.push_back(d);
    return groups;
}
}  // namespace

// Returns 0 when the group is gone, 1 when tasks survived and the group was kept, and -1 when it
// was empty of tasks but could not be removed.
int Startd::clean_starter_group(const string &group, int starter) {
    static const char *const label = "int Startd::handle_terminated_list(int)";
    if (terminate_tasks_of_group(group) != 0) {
        dprintfx(D::ALWAYS, "%s: error, there are some processes left when starter %d exits.\n",
                 label, starter);
        return 1;
    }
    EffectiveUser::Scope root(0);
    return removeGroup(group, label) ? 0 : -1;
}

// Called with the pid of an ended starter. It cleans that starter's group wherever it lies and, on
// the way, other groups whose starter has gone, both under this daemon and under ended ones.
int Startd::handle_terminated_list(int pid) {
    static const char *const label = "int Startd::handle_terminated_list(int)";
    string own;
    {
        std::lock_guard<std::mutex> guard(trackingLock_);
        // Copied under the lock, so the rest of the work, which can sleep, does not hold it.
        own = startdPid;
    }
    // Without a group of this daemon there is nothing of ours to clean.
    if (own.empty()) return 0;
    const int self = std::atoi(own.c_str());
    int status = 0;
    bool found = false;
    for (int d : groupsToClean(self)) {
        const string daemonGroup = topGroup() + string::format("/%d", d);
        std::vector<int> live;
        std::vector<int> subs;
        {
            EffectiveUser::Scope root(0);
            // The tasks file of a daemon's group lists its starters, as
            // process_tracking_register_job wrote them, and the sub-groups bear the starters'
            // pids. A sub-group whose number is not among the tasks has lost its starter.
            pidsFromFile(daemonGroup + "/tasks", live);
            pidsFromDir(daemonGroup, subs);
        }
        std::sort(live.begin(), live.end());
        // The ended starter's group, then the groups whose starter is gone.
        std::vector<int> clean;
        // With starters 101 and 103 live, sub-groups 101, 102, 103 and 103 just ended, clean
        // becomes 103, 102. The ended starter is taken even if the tasks file still lists it.
        if (std::find(subs.begin(), subs.end(), pid) != subs.end()) clean.push_back(pid);
        for (int n : subs)
            if (n > 0 && n != pid && !std::binary_search(live.begin(), live.end(), n))
                clean.push_back(n);
        // Counts the groups removed by this call. A sub-group with no number for a name, or one
        // that another call took, keeps the count below subs.size(), and the ended daemon's group
        // then stays.
        size_t removed = 0;
        for (int n : clean) {
            const string group = daemonGroup + string::format("/%d", n);
            if (!exists(group)) continue;  // another starter's end took it
            found = found || n == pid;
            int rc = clean_starter_group(group, n);
            // The 1 for surviving tasks has been logged and does not enter status, which keeps the
            // result of the other groups.
            if (rc != 1) status = rc;
            if (rc == 0) ++removed;
        }
        // An ended daemon's group goes with its last starter's group, and
        // with it what that daemon's starters left beside their groups
        // (never a starter this daemon took over).
        if (d == self || removed != subs.size()) continue;
        bool serving = false;
        // Starters that this daemon took over still run as tasks of the ended daemon's group.
        // Killing that group's tasks would kill them, so one known step is enough to keep it.
        for (int n : live) {
            StartdStep *step = n > 1 ? starterTable_.findByStarter(n, label) : nullptr;
            if (step) {
                serving = true;
                StartdStep::rel_ref(step, label);
            }
        }
        // The sub-groups are gone by now, so once its own tasks have ended the group can be
        // removed.
        if (!serving && terminate_tasks_of_group(daemonGroup) == 0) {
            EffectiveUser::Scope root(0);
            status = removeGroup(daemonGroup, label) ? 0 : -1;
        }
    }
    if (!found)
        dprintfx(D::ALWAYS, "%s: starter directory %s has already been removed.\n", label,
                 (topGroup() + "/" + own + string::format("/%d", pid)).c_str());
    return status;
}

// Kills what is left in the groups of this daemon and of ended daemons, removes those groups, and
// unmounts the hierarchy if this daemon mounted it. Groups are taken from the inside out, as the
// kernel removes no group that has sub-groups.
int Startd::process_tracking_freezer_umount() {
    static const char *const label = "int Startd::process_tracking_freezer_umount()";
    string own;
    bool mounted;
    {
        std::lock_guard<std::mutex> guard(trackingLock_);
        own = startdPid;
        mounted = freezerMounted_;
    }
    if (own.empty()) return 0;
    const string top = topGroup();
    std::vector<int> daemons;
    {
        EffectiveUser::Scope root(0);
        pidsFromDir(top, daemons);
    }
    bool failed = false;
    int status = 0;
    const int self = std::atoi(own.c_str());
    for (int d : daemons) {
        // Only this daemon's group and those of daemons that have ended:
        // another running daemon's steps are its own.
        if (d <= 0 || (d != self && daemonAlive(d))) continue;
        const string daemonGroup = top + string::format("/%d", d);
        std::vector<int> subs;
        {
            EffectiveUser::Scope root(0);
            pidsFromDir(daemonGroup, subs);
        }
        // Kept per daemon: one sub-group that stays prevents the removal of its daemon's group but
        // not the work on the other daemons.
        bool groupFailed = false;
        for (int n : subs) {
            const string group = daemonGroup + string::format("/%d", n);
            // A starter's reaper may clean its group at the same time.
            if (!exists(group)) continue;
            // The group is looked for again after a failure, because a reaper may have removed it
            // in the meantime, which is as good as success.
            if (terminate_tasks_of_group(group) != 0 && exists(group)) {
                dprintfx(D::ALWAYS, "%s: can not terminate all tasks in %s\n", label,
                         group.c_str());
                groupFailed = true;
                continue;
            }
            EffectiveUser::Scope root(0);
            if (exists(group) && !removeGroup(group, label) && exists(group)) groupFailed = true;
        }
        // Run even when a sub-group failed, so the starters in this group are ended in either
        // case.
        status = terminate_tasks_of_group(daemonGroup);
        if (status != 0) {
            dprintfx(D::ALWAYS, "%s: can not terminate all tasks in %s\n", label,
                     daemonGroup.c_str());
            failed = true;
            continue;
        }
        if (groupFailed) {
            failed = true;
            continue;
        }
        EffectiveUser::Scope root(0);
        if (!removeGroup(daemonGroup, label)) {
            failed = true;
            status = -1;
        }
    }
    // The mount stays when a group could not be cleared or when another party made it.
    if (failed || !mounted) return status;
    EffectiveUser::Scope root(0);
    // Fails while another running daemon has its group there. That is logged and the unmount is
    // still tried.
    if (rmdir(top.c_str()) != 0)
        dprintfx(D::ALWAYS, "%s, can not remove directory %s, rc = %d, errno=%d [%s]\n", label,
                 top.c_str(), -1, errno, strerror(errno));
    // Without flags the unmount is neither forced nor deferred, so a hierarchy still in use makes
    // it fail, and that result is returned.
    int rc = umount2(freezerRoot().c_str(), 0);
    dprintfx(kDebug, "%s: umount the freezer file system\n", label);
    if (rc != 0)
        dprintfx(D::ALWAYS, "%s, can not umount freezer file system, rc = %d, errno=%d [%s]\n",
                 label, rc, errno, strerror(errno));
    return rc;
}
