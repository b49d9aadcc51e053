// The master starter's host list and machine file. The file lies in the
// execute directory, which every user may write: it is made as the job's
// user, never through a link planted there, and only a regular file of
// the user's own is written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/model/Status.h"
#include "runtime/model/Step.h"
#include "runtime/model/Task.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/security/Credential.h"
#include "runtime/security/EffectiveUser.h"
#include "runtime/store/FileDesc.h"
#include "starter/ParallelMgr.h"
#include "starter/Starter.h"
#include "starter/StarterConfig.h"

namespace {
// The file opened for writing as the user: 0 and the descriptor, or the errno.
int openAsUser(const Credential &user, const string &path, int &out) {
    EffectiveUser::UserScope as(user);
    if (!as.ok()) return EPERM;
    FileDesc fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK |
                                         O_CLOEXEC,
                       0600));
    if (!fd.isOpen()) return errno;
    struct stat st;
    if (fstat(fd.fd(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode) || st.st_uid != user.uid()) return EPERM;
    out = fd.detach_fd();
    return 0;
}

bool writeAll(int fd, const string &text) {
    const char *p = text.c_str();
    size_t left = static_cast<size_t>(text.length());
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}
}  // namespace

string ParallelMgr::machineFilePath() const {
    return StarterConfig::text(Kw::EXECUTE) + "/" + step_->id() + ".machinefile";
}

int ParallelMgr::buildHostList(string &message) {
    if (!masterHere()) return 0;
    JobStep::Cursor cursor = nullptr;
    Step *whole = fullJob_ ? fullJob_->getFirstJobStep(cursor) : step_;
    int instances = 0;
    forEachTaskInstance(whole, [&](TaskInstance *) { ++instances; });
    hostList_.assign(instances >= 2 ? instances - 1 : 1, string());
    forEachTaskInstance(whole, [&](TaskInstance *i) {
        const string name = i->machine() ? i->machine()->name() : machineName_;
        if (i->taskId >= 0 && i->taskId < static_cast<int>(hostList_.size()))
            hostList_[i->taskId] = name;
        else if (i->taskId < 0 && instances == 1)
            hostList_[0] = name;
    });
    // The step's credential is looked up later in the set-up; the file is
    // made now, by the user as this machine knows the name.
    Credential user;
    user = *job_->credential();
    if (user.getCredentials(user.userName()) != 0 || user.isPrivileged()) {
        message = catalog(19, 20, "%s: Uid cannot be verified on %s.\n", programName_,
                          machineName_.c_str()) +
                  user.errorMsg();
        return 1;
    }
    const string path = machineFilePath();
    int fd = -1;
    const int err = openAsUser(user, path, fd);
    if (err != 0) {
        message = catalog(1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n",
                          programName_, path.c_str(), 0, err, strerror(err));
        return 1;
    }
    FileDesc file(fd);
    string text;
    for (const string &host : hostList_) text += host + "\n";
    if (!writeAll(file.fd(), text) || (sharedMachineFile() && fchmod(file.fd(), 0644) != 0)) {
        const int e = errno;
        message = catalog(1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n",
                          programName_, path.c_str(), 0, e, strerror(e));
        return 1;
    }
    dprintfx(D::ALWAYS, "%s : TotalTaskCount: %d\n", Starter::step_id,
             static_cast<int>(hostList_.size()));
    if (sharedMachineFile()) env_.addUserVar("TARV_HOSTFILE=" + path, statusFile_.get());
    return 0;
}

void ParallelMgr::cleanupJob() {
    if (!hostList_.empty()) {
        const string path = machineFilePath();
        dprintfx(D::ALWAYS, "%s: Removing machine file file: %s\n", programName_, path.c_str());
        // The user's own file in a sticky directory: only the user (or
        // root) may remove it. The credential is resolved by now.
        EffectiveUser::UserScope as(*job_->credential());
        if (as.ok()) unlink(path.c_str());
    }
    JobMgr::cleanupJob();
}
