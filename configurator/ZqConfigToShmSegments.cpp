// Removing the machine's configuration segments, and the -u signal to the
// local master.
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "configurator/ZqConfigToShm.h"
#include "runtime/base/Log.h"
#include "runtime/config/ConfigTypes.h"
#include "runtime/config/ZqShmConfig.h"

namespace {
const char kDeleteSignature[] = "virtual int ZqConfigToShm::deleteShm(key_t, int*, int*)";

// All that a command run through the shell writes.
std::string outputOf(const char *command) {
    std::string out;
    FILE *pipe = popen(command, "r");
    // A command that cannot be started gives the same empty text as one that prints nothing, and
    // callers cannot tell the two apart.
    if (!pipe) return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    pclose(pipe);
    return out;
}

// One of the three system-call failure lines, with errno.
void systemCallFailed(const char *format) {
    // errno is copied first, before another call can change it.
    const int err = errno;
    dprintfx(kConfigDebugFlag, format, kDeleteSignature, err, std::strerror(err));
}
const char kShmctlFailed[] = "%s: Error occurs while invoking shmctl! errno = %d [%s].\n";
const char kSemgetFailed[] = "%s: Error occurs while invoking semget! errno = %d [%s].\n";
const char kSemctlFailed[] = "%s: Error occurs while invoking semctl! errno = %d [%s].\n";

// Whether the segment under key holds a configuration image, looked at
// once before and once with the loaders' lock taken.
bool isConfigurationSegment(ZqShmConfig &segment) {
    bool ok = false;
    for (int pass = 0; pass < 2; ++pass) {
        // The first pass, without the lock, sorts out foreign segments, so that the semaphore of
        // an unrelated program is not taken. The second repeats the check under the lock, as a
        // loader may have changed the segment in between.
        if (pass == 1) segment.lock();  // a segment without a semaphore has no loader
        try {
            segment.attachShm();
            ok = segment.verifyShm() != 0;
        } catch (ZqError *e) {
            delete e;
            ok = false;
        }
        // Detaching after each pass matters to deleteShm(), which later reads the attach count:
        // the loader's own attachment would otherwise look like another process.
        segment.detachShm();
        if (!ok) return false;
    }
    return true;
}
}  // namespace

// Lists the segment ids with ipcs, leaving out keys 0 and 0xffffffff and the key to keep, then
// checks, marks and removes them one at a time. A failure skips to the next segment, and the
// result is 0 either way. A keep of 0 spares nothing extra, since key 0 is filtered out already.
int ZqConfigToShm::deleteShm(int keep, int *semaphores, int *segments) {
    // clang-format off
    const string command = string::format("ipcs -m | grep ^0x | grep -v 0xffffffff | grep -v 0x00000000 | grep -v 0x%08x | awk '{print $2}'", static_cast<unsigned>(keep));
    // clang-format on
    const std::string ids = outputOf(command.c_str());
    if (semaphores) *semaphores = 0;
    if (segments) *segments = 0;
    size_t at = 0;
    while (at < ids.size()) {
        size_t end = ids.find('\n', at);
        if (end == std::string::npos) end = ids.size();
        const std::string line = ids.substr(at, end - at);
        // Steps past the newline: for "32769" and "65538" on two lines, at goes from 0 to 6 to 12,
        // the size of the text, and the loop ends.
        at = end + 1;
        char *stop = nullptr;
        const long shmid = std::strtol(line.c_str(), &stop, 10);
        // Only a line that is a whole non-negative number is taken as an id; anything left after
        // the digits rejects it.
        if (line.empty() || *stop || shmid < 0) continue;

        struct shmid_ds ds {};
        if (shmctl(static_cast<int>(shmid), IPC_STAT, &ds) != 0) {
            systemCallFailed(kShmctlFailed);
            continue;
        }
        const key_t key = ds.shm_perm.__key;
        // With a count of 0 and no IPC_CREAT this only looks up an existing set. ENOENT means
        // there is none, and the segment is still dealt with.
        int semid = semget(key, 0, 0);
        if (semid < 0 && errno != EINVAL && errno != ENOENT) {
            systemCallFailed(kSemgetFailed);
            continue;
        }
        dprintfx(kConfigDebugFlag, "key: 0x%08x, sem_id = %d, shm_id = %d\n",
                 static_cast<unsigned>(key), semid, static_cast<int>(shmid));
        auto segment = std::make_unique<ZqShmConfig>(key, ZqShmConfig::kReader, 0, 0);
        if (!isConfigurationSegment(*segment)) {
            dprintfx(kConfigDebugFlag, "The shm %d/0x%08x is not belong to ZQ, ignor it.\n",
                     static_cast<int>(shmid), static_cast<unsigned>(key));
            continue;
        }
        // The mode is lowered before the wait below, so that isUptoDate() in another loader no
        // longer takes this segment for a complete one.
        segment->setShmMode(ZqShmConfig::kIncompleteMode);
        if (shmctl(static_cast<int>(shmid), IPC_STAT, &ds) != 0) {
            systemCallFailed(kShmctlFailed);
            continue;
        }
        // The check has detached again, so the count stands for other users. They get one wait of
        // five seconds.
        if (ds.shm_nattch > 0) {
            dprintfx(kConfigDebugFlag, "Waiting for the shm %d(0x%08x)...\n",
                     static_cast<int>(shmid), static_cast<unsigned>(key));
            sleep(5);
            if (shmctl(static_cast<int>(shmid), IPC_STAT, &ds) != 0) {
                systemCallFailed(kShmctlFailed);
                continue;
            }
            if (ds.shm_nattch > 0)
                // clang-format off
                dprintfx(kConfigDebugFlag, "WARNING: The shm %d(0x%08x) is still been attached with bad behave process.\n", static_cast<int>(shmid), static_cast<unsigned>(key));
                // clang-format on
        }
        // Removal goes ahead even if processes are still attached: the system then only marks the
        // segment and frees it after the last detach, so their mappings stay valid.
        if (shmctl(static_cast<int>(shmid), IPC_RMID, nullptr) != 0) {
            systemCallFailed(kShmctlFailed);
            continue;
        }
        if (segments) ++*segments;
        // The semaphore goes last and only if one was found; if its removal fails, the segment has
        // already been counted.
        if (semid >= 0 && semctl(semid, 0, IPC_RMID) != 0) {
            systemCallFailed(kSemctlFailed);
            continue;
        }
        if (semaphores) ++*semaphores;
    }
    return 0;
}

int ZqConfigToShm::updateShm() {
    const std::string out = outputOf("ps -ef | grep Tarv_master | grep -v grep | awk '{print $2}'");
    // Only the first line of the output counts. Empty output converts to 0, which leads to the
    // branch without a master. That test also keeps 0 from reaching kill(), where it would signal
    // the caller's whole process group.
    const int pid = std::atoi(out.substr(0, out.find('\n')).c_str());
    // Messages go to standard output from here until the default printer is reset at the end,
    // including those of deleteShm().
    Printer::setDefPrinter(new PrinterToStdout);
    int rc = 0;
    if (pid < 1) {
        dprintfx(D::ALWAYS, "Deleting shared memory\n");
        deleteShm(0, nullptr, nullptr);
    } else if (keyword_ == STOP) {
        dprintfx(D::ALWAYS, "Sending SIGTERM(shutdown) to Tarv_master(%d)\n", pid);
        rc = kill(pid, SIGTERM);
        if (rc != 0) dprintfx(D::ALWAYS, "SIGTERM to Tarv_master pid %d failed. errno=%d\n", pid, errno);
    } else if (keyword_ == RECYCLE) {
        dprintfx(D::ALWAYS, "Sending SIGINT(recycle) to Tarv_master(%d) and other daemons\n", pid);
        rc = kill(pid, SIGINT);
        if (rc != 0) dprintfx(D::ALWAYS, "SIGINT to Tarv_master pid %d failed. errno=%d\n", pid, errno);
    } else if (keyword_ == RECONFIG) {
        // The last of the three keywords that send a signal. With a running master and any other
        // keyword nothing is sent and rc stays 0; a failed kill() gives -1.
        dprintfx(D::ALWAYS, "Sending SIGHUP(reconfig) to Tarv_master(%d)\n", pid);
        rc = kill(pid, SIGHUP);
        if (rc != 0) dprintfx(D::ALWAYS, "SIGHUP to Tarv_master pid %d failed. errno=%d\n", pid, errno);
    }
    Printer::setDefPrinter(nullptr);
    return rc;
}
