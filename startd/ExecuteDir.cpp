// The execute directory outside the life of one step: the clean-up at
// start-up that takes up the steps whose status files remain, the
// terminated steps reported again, their files removed, and erasing as
// the owner of what is erased.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "runtime/base/Catalog.h"
#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/security/EffectiveUser.h"
#include "runtime/store/StatusFile.h"
#include "runtime/store/StepFileEntry.h"
#include "runtime/store/UsageFile.h"
#include "startd/Startd.h"
#include "startd/StartdNetworkManager.h"
#include "startd/StartdStep.h"
#include "startd/StarterProcess.h"

namespace {
constexpr uint64_t kJobFlow = 0x100000;
constexpr const char *kReconstructLabel =
    "int StartdStep::reconstruct(const string&, const string&)";

bool startsWith(const char *name, const char *prefix) {
    return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

// A status file being rewritten is written first to "<file>.XXXXXX" (six
// letters and digits); one left by a kill is no step's record. A step id
// ends with its step number, so a tail with a letter is such a temporary.
bool isStatusTemporary(const char *name) {
    const size_t length = std::strlen(name);
    const size_t tail = 6;
    if (!startsWith(name, StatusFile::kPrefix) || length < tail + 2) return false;
    const char *suffix = name + length - tail;
    if (suffix[-1] != '.') return false;
    bool letter = false;
    for (size_t i = 0; i < tail; ++i) {
        if (!std::isalnum(static_cast<unsigned char>(suffix[i]))) return false;
        if (std::isalpha(static_cast<unsigned char>(suffix[i]))) letter = true;
    }
    return letter && std::isdigit(static_cast<unsigned char>(suffix[-2]));
}

// A usage file stays while its step's status file is there.
bool isUsageFileOfAStep(const string &dir, const char *name) {
    if (!startsWith(name, UsageFile::kPrefix)) return false;
    string status = dir + "/" + StatusFile::kPrefix + (name + std::strlen(UsageFile::kPrefix));
    return StepFileEntry::at(status) == StepFileEntry::Kind::Own;
}

// An entry under a step file's name that is not this daemon's file: what
// a user put in the world-writable directory.
bool isForeignStepFile(const char *name, const struct stat &st) {
    return (startsWith(name, StatusFile::kPrefix) || startsWith(name, UsageFile::kPrefix)) &&
           !StepFileEntry::isOwn(st);
}

// Removes the entries below the directory descriptor dirFd and then the
// entry name in parentFd; no link is followed. 0, or -1 when something
// stayed.
int removeTree(int parentFd, const char *name, const string &path) {
    int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        dprintfx(D::ALWAYS, "Unable to open %s, errno(%d)\n", path.c_str(), errno);
        return -1;
    }
    DIR *dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return -1;
    }
    int result = 0;
    while (dirent *e = readdir(dir)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        string child = path + "/" + e->d_name;
        struct stat st {};
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            dprintfx(D::ALWAYS, "Unable to fetch status on %s, errno(%d)\n", child.c_str(), errno);
            closedir(dir);
            return -1;
        }
        if (S_ISDIR(st.st_mode)) {
            if (removeTree(fd, e->d_name, child) != 0) result = -1;
        } else if (unlinkat(fd, e->d_name, 0) != 0) {
            dprintfx(D::ALWAYS, "Failed to remove %s inode(%d), errno(%d)\n", child.c_str(),
                     static_cast<int>(st.st_ino), errno);
            result = -1;
        }
    }
    closedir(dir);
    if (result == 0 && unlinkat(parentFd, name, AT_REMOVEDIR) != 0) {
        dprintfx(D::ALWAYS, "Failed to remove %s, errno(%d)\n", path.c_str(), errno);
        result = -1;
    }
    return result;
}

// The owner of the entry, or -1 (logged) when it cannot be found.
int ownerOf(const string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        dprintfx(D::ALWAYS,
                 "CLEANUP_DIR: Cannot stat %s. errno = %d.  Directory may not be removable\n",
                 path.c_str(), errno);
        return -1;
    }
    return static_cast<int>(st.st_uid);
}

// The entry's directory and last component.
void splitPath(const string &path, string &dir, string &name) {
    const char *slash = std::strrchr(path.c_str(), '/');
    if (!slash) {
        dir = string(".");
        name = path;
        return;
    }
    dir = string(std::string(path.c_str(), static_cast<size_t>(slash - path.c_str())).c_str());
    if (dir.empty()) dir = string("/");
    name = string(slash + 1);
}
}  // namespace

string Startd::terminatedDirectory() {
    return executeDirectory() + "/terminated";
}

void Startd::removeJob(void *arg) {
    auto *stepId = static_cast<string *>(arg);
    if (theStartd) theStartd->starterTable().terminate_job(0, *stepId);
    delete stepId;
}

void Startd::cleanup_file(const string &path, int uid) {
    string dir, name;
    splitPath(path, dir, name);
    if (name == "core") return;
    dprintfx(D::ALWAYS, "Cleanup: erasing %s\n", path.c_str());
    if (uid == -1) uid = ownerOf(path);
    // An entry of an owner that cannot be found is not touched.
    if (uid == -1) return;
    EffectiveUser::Scope as(static_cast<uid_t>(uid));
    if (!as.ok()) return;
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        dprintfx(D::ALWAYS, "Cleanup: cannot erase %s, errno = %d\n", path.c_str(), errno);
}

void Startd::cleanup_dir(const string &path, int uid) {
    string dir, name;
    splitPath(path, dir, name);
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;
    dprintfx(D::ALWAYS, "Cleanup_dir: Job %s Removing directory.\n", name.c_str());
    if (uid == -1) uid = ownerOf(path);
    if (uid == -1) return;
    int parent = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return;
    {
        EffectiveUser::Scope as(static_cast<uid_t>(uid));
        dprintfx(D::ALWAYS, "ruid(%d) euid(%d)\n", static_cast<int>(getuid()), uid);
        if (!as.ok() || removeTree(parent, name.c_str(), path) < 0)
            dprintfx(D::ALWAYS, "Job %s Cannot remove directory\n", name.c_str());
    }
    close(parent);
}

void Startd::delete_status_files(const string &stepId) {
    if (!StatusFile::validStepId(stepId)) return;
    const string dir = terminatedDirectory();
    const string status = StatusFile::fileName(dir, stepId);
    const string usage = UsageFile::fileName(dir, stepId);
    dprintfx(kJobFlow, "Removing status files:\n%s\n%s\n", status.c_str(), usage.c_str());
    if (unlink(status.c_str()) != 0 && errno != ENOENT) {
        int e = errno;
        dprintfx(D::ALWAYS, 32, 21,
                 "%1$s: 7628-605 Cannot remove status file, %2$s, errno = %3$d [%4$s].\n",
                 programName(), status.c_str(), e, strerror(e));
    }
    if (unlink(usage.c_str()) != 0 && errno != ENOENT) {
        int e = errno;
        dprintfx(D::ALWAYS, 32, 24,
                 "%1$s: 7628-608 Cannot remove usage file, %2$s, errno = %3$d [%4$s].\n",
                 programName(), usage.c_str(), e, strerror(e));
    }
}

int Startd::reconstruct_terminated_step(const string &path) {
    auto *step = new StartdStep(StartdStep::SF_RECONSTRUCTED);
    int rebuilt = step->reconstruct(path, terminatedDirectory());
    if (!step->job()) {
        step->deallocate();
        return 0;
    }
    int result = 0;
    if (rebuilt && step->isTerminated()) {
        step->setStarterPid(0);
        SemaphoreWriteGuard status(step->statusLock);
        step->processStatus();
        result = 1;
    } else {
        step->failedRecovery();
        delete_status_files(step->id());
    }
    StartdStep::rel_ref(step, kReconstructLabel);
    return result;
}

int Startd::terminatedScan(const string &dir, int minutes, time_t now,
                           std::vector<string> &report, std::vector<string> &erase) {
    DIR *d = opendir(dir.c_str());
    if (!d) return -1;
    while (dirent *e = readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        string path = dir + "/" + e->d_name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) {
            dprintfx(D::ALWAYS, "Could not stat file %s errno = %d\n", path.c_str(), errno);
            continue;
        }
        if (isStatusTemporary(e->d_name)) {
            erase.push_back(path);
            continue;
        }
        if (startsWith(e->d_name, StatusFile::kPrefix)) {
            // Only the daemon's own files are taken as steps' records.
            if (S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
                st.st_mtime + static_cast<time_t>(minutes) * 60 <= now)
                report.push_back(path);
            continue;
        }
        if (isUsageFileOfAStep(dir, e->d_name)) continue;
        erase.push_back(path);
    }
    closedir(d);
    return 0;
}

void Startd::check_terminated_dir(int minutes) {
    std::vector<string> report, erase;
    if (!chooseTerminated(minutes, report, erase)) return;
    settleTerminated(report, erase);
}

bool Startd::chooseTerminated(int minutes, std::vector<string> &report,
                              std::vector<string> &erase) {
    const string dir = terminatedDirectory();
    if (terminatedScan(dir, minutes, time(nullptr), report, erase) == 0) return true;
    // At start-up the directory was just made; the hourly scan makes it
    // again (someone removed it) and goes on.
    const int error = errno;
    if (minutes == 0) {
        dprintfx(D::ALWAYS, "Cannot open terminated dir, %s, errno = %d. Exiting.\n", dir.c_str(),
                 error);
        terminate(1);
    }
    dprintfx(D::ALWAYS, "Cannot open terminated dir, %s, errno = %d.\n", dir.c_str(), error);
    if (error != ENOENT) return false;
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        dprintfx(D::ALWAYS, "Cannot create terminated dir, %s, errno = %d.\n", dir.c_str(), errno);
    return false;
}

void Startd::settleTerminated(const std::vector<string> &report, const std::vector<string> &erase) {
    for (const string &path : erase) cleanup_file(path, -1);
    for (const string &path : report) reconstruct_terminated_step(path);
}

void Startd::cleanup_execute_dir() {
    const string dir = executeDirectory();
    DIR *d = opendir(dir.c_str());
    if (!d) {
        dprintfx(D::ALWAYS, "Cannot open execute dir, %s, errno = %d. Exiting.\n", dir.c_str(),
                 errno);
        terminate(1);
    }
    const string terminated = terminatedDirectory();
    if (mkdir(terminated.c_str(), 0755) != 0 && errno != EEXIST) {
        dprintfx(D::ALWAYS, "Cannot create terminated dir, %s, errno = %d. Exiting.\n",
                 terminated.c_str(), errno);
        closedir(d);
        terminate(1);
    }
    std::vector<string> steps, dirs, files, foreign;
    while (dirent *e = readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        string path = dir + "/" + e->d_name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) {
            dprintfx(D::ALWAYS, "Could not stat file %s errno = %d\n", path.c_str(), errno);
            continue;
        }
        if (isStatusTemporary(e->d_name) && S_ISREG(st.st_mode)) {
            files.push_back(path);
            continue;
        }
        // Only the daemon's own files are taken as steps' records; anything
        // else at their names would stand in the way of the step's files.
        if (isForeignStepFile(e->d_name, st)) {
            foreign.push_back(path);
            continue;
        }
        if (startsWith(e->d_name, StatusFile::kPrefix)) {
            steps.push_back(path);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // The adapters' loaded tables outlive the daemon, as on hardware.
            if (path == terminated || path == StartdNetworkManager::recordDirectory(dir)) continue;
            string status = dir + "/" + StatusFile::kPrefix + "." + e->d_name;
            if (StepFileEntry::at(status) != StepFileEntry::Kind::Own) dirs.push_back(path);
            continue;
        }
        if (isUsageFileOfAStep(dir, e->d_name)) continue;
        files.push_back(path);
    }
    closedir(d);
    // A step taken up here that has ended moves into the terminated
    // directory and is reported on its way; only what that directory held
    // before is reported again.
    std::vector<string> report, erase;
    chooseTerminated(0, report, erase);
    for (const string &path : foreign) StepFileEntry::removeForeign(path);
    for (const string &path : dirs) cleanup_dir(path, -1);
    for (const string &path : files) cleanup_file(path, -1);
    for (const string &path : steps) starterTable_.reconstruct_step(path);
    settleTerminated(report, erase);
}

void Startd::clean_starter_log(int pid) {
    const string log = starter_log_printer->path();
    if (log.empty() || pid <= 0) return;
    clean_starter_pid(log + string::format(".%d.old", pid), 1);
    clean_starter_pid(log + string::format(".%d", pid), 10);
}

void Startd::clean_starter_pid(const string &file, int checks) {
    const string log = starter_log_printer->path();
    bool found = false;
    for (int i = 0; i < checks && !found; ++i) {
        struct stat st {};
        found = lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        if (found) break;
        dprintfx(kJobFlow, "Log file %s does not exist, cannot merge with %s. Retry count = %d\n",
                 file.c_str(), log.c_str(), i);
        if (i + 1 < checks) usleep(100000);
    }
    if (!found) return;
    dprintfx(kJobFlow, "Initiating merge of starter log %s with %s.\n", file.c_str(), log.c_str());
    int rc = starter_log_printer->merge(file);
    if (rc != 0)
        dprintfx(D::ALWAYS, "Cannot merge starter log %s with %s, rc = %d.\n", file.c_str(),
                 log.c_str(), rc);
}
