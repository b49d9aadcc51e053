// A step's status and usage files: read back after a restart, moved to the
// terminated directory at the step's end, removed or let go of.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/model/Machine.h"
#include "runtime/model/Status.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/security/Credential.h"
#include "runtime/security/Passwd.h"
#include "runtime/store/FileDesc.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"

namespace {
// Restores a step from its status and usage files and, at its end, renames them into the
// terminated directory or deletes them. After a restart reconstructFor sets up machine, job and
// usage, then restoreFromFile fills the members record by record. At the end move_files renames
// the files and makeDurable syncs what moved. The step owns both file objects, while its machine
// status holds a bare pointer to the status file, so releaseStatusFile clears that pointer before
// the object goes.
constexpr uint64_t kJobFlow = 0x100000;

// lstat looks at the link itself, so a dangling link exists; any error, not just a missing file,
// counts as absent.
bool exists(const string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Renames path into the terminated directory under its own name; the new
// path, or empty when nothing moved.
string moveToTerminated(const string &path) {
    if (!exists(path) || !Startd::theStartd) return string();
    string name = path;
    const char *slash = std::strrchr(path.c_str(), '/');
    // Only the last part of the path is kept: a/b/step.1 becomes step.1 below the terminated
    // directory. A path without a slash is used whole.
    if (slash) name = string(slash + 1);
    string target = Startd::theStartd->terminatedDirectory() + "/" + name;
    // rename replaces a file of that name already there and works only within one file system;
    // across two it fails, and the file stays where it was.
    if (std::rename(path.c_str(), target.c_str()) != 0) {
        dprintfx(D::ALWAYS, "Unable to rename %s to %s, errno = %d.\n", path.c_str(),
                 target.c_str(), errno);
        return string();
    }
    return target;
}
}  // namespace

// Syncs each file first and the directory after, because a rename survives a crash only once the
// directory is on disk. Errors are logged and the remaining files are still tried.
void StartdStep::makeDurable(const std::vector<string> &paths) {
    for (const string &path : paths) {
        // A read-only descriptor is enough for fsync. O_NOFOLLOW refuses a link in the last place
        // of the path, and O_CLOEXEC keeps the descriptor out of programs started meanwhile.
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 || fsync(fd) != 0)
            dprintfx(D::ALWAYS, "Unable to sync %s, errno = %d.\n", path.c_str(), errno);
        if (fd >= 0) close(fd);
    }
    // One directory sync does for the whole list, since move_files puts its files into the same
    // directory. An empty list has no front to ask.
    if (!paths.empty() && syncDirectoryOf(paths.front().c_str()) != 0)
        dprintfx(D::ALWAYS, "Unable to sync the directory of %s, errno = %d.\n",
                 paths.front().c_str(), errno);
}

// Stops at the first required record that fails and returns its code; members read before that
// keep their new values, so a failed restore leaves the step partly filled.
int StartdStep::restoreFromFile() {
    if (!statusFile_ || !machineStatus_) return StatusFile::IO_ERROR;
    StatusFile &f = *statusFile_;
    int rc = machineStatus_->restoreStatus(f);
    if (rc != 0) return rc;
    string scheddHost;
    int uid = -1;
    if ((rc = f.restoreString(REC_CLASS_NAME, className_)) != 0) return rc;
    if ((rc = f.restoreString(REC_SCHEDD_HOST, scheddHost)) != 0) return rc;
    if (job()) job()->setScheddHost(scheddHost);
    if ((rc = f.restoreString(REC_HIER_PARENT, hierParent_)) != 0) return rc;
    if ((rc = f.restoreInt(REC_USER_ID, uid)) != 0) return rc;
    userId_ = static_cast<uid_t>(uid);
    struct passwd pw {};
    char buffer[128];
    // A uid without a password entry is no error: the name stays empty and reconstructFor then
    // looks up no credentials.
    userName_ =
        getpwuid_zq(userId_, &pw, buffer, sizeof buffer) == 0 ? string(pw.pw_name) : string();
    int pid = 0;
    int64_t dispatched = 0;
    int key = -1;
    if ((rc = f.restoreInt64(REC_TASK_CPU_SOFT_LIMIT, taskCpuSoftLimit_)) != 0) return rc;
    if ((rc = f.restoreInt64(REC_TASK_CPU_HARD_LIMIT, taskCpuHardLimit_)) != 0) return rc;
    if ((rc = f.restoreInt(REC_STARTER_PID, pid)) != 0) return rc;
    // Stored at once, not at the end, so that the starter is known to reconstruct_step even if a
    // later record fails.
    setStarterPid(pid);
    if ((rc = f.restoreInt(REC_INITIATOR_COUNT, initiatorCount_)) != 0) return rc;
    if ((rc = f.restoreInt(REC_JOB_KEY, key)) != 0) return rc;
    setJobKey(key);
    if ((rc = f.restoreInt64(REC_DISPATCH_TIME, dispatched)) != 0) return rc;
    setDispatchTime(dispatched);
    // Reads four records numbered one after another from REC_CKPT_IN_PROGRESS; their numbers must
    // stay adjacent.
    for (int i = 0; i < 4; ++i)
        if ((rc = f.restoreInt(REC_CKPT_IN_PROGRESS + i, ckptValues_[i])) != 0) return rc;
    // The later records came with later releases: only an I/O error fails.
    string nodes;
    for (auto [item, into] :
         {std::pair{REC_PRIMARY_NODE, &primaryNode_}, std::pair{REC_HIER_CHILDREN, &hierChildren_},
          std::pair{REC_HIER_LEVEL, &hierLevel_}, std::pair{REC_HIER_STATE, &hierState_},
          std::pair{REC_WALL_CLOCK_ENFORCED, &wallClockEnforced_},
          std::pair{REC_ADAPTER_PREEMPTABLE, &adapterPreemptable_}}) {
        // Read into a copy, so a record that is absent leaves the member at its present value.
        int value = *into;
        rc = f.restoreInt(item, value);
        if (rc == StatusFile::IO_ERROR) return rc;
        if (rc == 0) *into = value;
    }
    rc = f.restoreString(REC_HIER_NODES, nodes);
    if (rc == StatusFile::IO_ERROR) return rc;
    // Emptied first, or a second restore would append the same hosts again.
    hierNodes_.clear();
    const char *p = nodes.c_str();
    // Splits at single blanks and skips empty pieces: "n1  n2" yields n1, then a piece of length 0
    // that is not stored, then n2, whose length comes from strlen because no blank follows.
    while (*p) {
        const char *end = std::strchr(p, ' ');
        size_t length = end ? static_cast<size_t>(end - p) : std::strlen(p);
        if (length > 0) {
            string host(std::string(p, length).c_str());
            dprintfx(kJobFlow, "The child host restored is %s.\n", host.c_str());
            hierNodes_.push_back(host);
        }
        p += length;
        if (*p == ' ') ++p;
    }
    return rc;
}

// Returns the new paths of the files that really moved, for makeDurable: none, one or two. Both
// file objects are gone afterwards, even if a rename failed.
std::vector<string> StartdStep::move_files() {
    std::vector<string> moved;
    if (statusFile_) {
        // Copied because the release on the next line destroys the object that holds the path.
        const string path = statusFile_->path();
        releaseStatusFile();
        string target = moveToTerminated(path);
        if (!target.empty()) moved.push_back(target);
    }
    if (usageFile_) {
        string target = moveToTerminated(usageFile_->path());
        if (!target.empty()) moved.push_back(target);
        usageFile_.reset();
    }
    return moved;
}

// Removes the files instead of keeping them. The results of remove are ignored, so a file already
// gone does no harm.
void StartdStep::delete_files() {
    if (statusFile_) {
        const string path = statusFile_->path();
        releaseStatusFile();
        std::remove(path.c_str());
    }
    if (usageFile_) {
        std::remove(usageFile_->path().c_str());
        usageFile_.reset();
    }
}

void StartdStep::releaseStatusFile() {
    // Cleared only if it points to this step's file; a pointer to another file object is left
    // alone.
    if (machineStatus_ && machineStatus_->statusFile() == statusFile_.get())
        machineStatus_->statusFile(nullptr);
    statusFile_.reset();
}

// Drops the objects and neither moves nor removes the files on disk.
void StartdStep::detachFiles() {
    releaseStatusFile();
    usageFile_.reset();
}

// The same step id may have been dispatched before, so a file in the terminated directory is not
// enough: its dispatch time must equal this step's. An unreadable time counts as no match.
int StartdStep::alreadyTerminated() {
    if (!Startd::theStartd) return 0;
    StatusFile file(Startd::theStartd->terminatedDirectory(), id());
    if (!file.fileExists()) return 0;
    int64_t dispatched = 0;
    return file.restoreInt64(REC_DISPATCH_TIME, dispatched) == 0 && dispatched == dispatchTime()
               ? 1
               : 0;
}

int StartdStep::reconstruct(const string &path, const string &dir) {
    return reconstructFor(path, dir,
                          Startd::theStartd ? Startd::theStartd->localMachineName() : string());
}

// Returns 1 only for a complete restore. After 0 the step may have no job, if the machine was not
// found, or a job and usage but only some of its members, if the status file failed;
// reconstruct_step tells these cases apart.
int StartdStep::reconstructFor(const string &path, const string &dir, const string &host) {
    static const char *const label = "int StartdStep::reconstruct(const string&, const string&)";
    statusFile_ = std::make_unique<StatusFile>(path);
    StatusFile &f = *statusFile_;
    setId(f.stepId());
    setNumber(f.stepNumber());
    ZqMachine *local = Machine::find_machine(host, 1);
    if (!local) return 0;
    // The machine is linked only if the step has no status for it yet, so a repeated call adds no
    // second entry.
    if (!machineStatus(local)) {
        MachineStatusList::cursor_t cursor = nullptr;
        machineList().insert_last(local, cursor);
    }
    machineStatus_ = machineStatus(local);
    local->rel_ref(label);
    if (!job()) {
        Job *job = Job::createNew(label);
        job->setNumber(f.jobNumber());
        job->setScheddHost(f.host());
        // Host n1 and job number 12 give the id n1.12. Host and number come from the status file
        // object, before any record is read.
        job->setId(string::format("%s.%d", f.host().c_str(), f.jobNumber()));
        // The job's first reference is the caller's.
        job->addStep(this);
    }
    auto *usage = new DispatchUsage();
    machineStatus_->dispatchUsage(usage);
    holdDispatchUsage(usage, label);
    usageFile_ = std::make_unique<UsageFile>(dir, id());
    // The result is not tested: a usage file that cannot be read does not stop the restore.
    usageFile_->fileRead(*usage);
    if (restoreFromFile() != 0) return 0;
    machineStatus_->statusFile(statusFile_.get());
    // Comes after restoreFromFile, because the tables are checked against the job key read there.
    restoreLocalNetworkTables();
    auto *credential = new Credential();
    if (!userName_.empty()) credential->getCredentials(userName_);
    job()->credential(*credential);
    return 1;
}
