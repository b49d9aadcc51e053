// A job's spool files received from the submit client: its job command
// file and its executables, each written under a temporary name, made
// durable and renamed once complete, so that a final name always holds a
// whole file. A job's files share their syncs, which are the spool's shared
// ones too: one sync of its file system for the data of all of them (it
// covers every arrival waiting for it, and the job queue's writes when it
// lies there), then one sync of the spool directory for all the new names
// (or the next sync of the file system, when one began after the renames).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/store/FileDesc.h"
#include "runtime/store/NetFile.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/LmDaemon.h"

namespace {
// Always a new file: a name planted in the spool (a link above all) is
// never written through.
constexpr int kSpoolFileFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;
constexpr mode_t kSpoolFileMode = 0700;

// A new spool file at path. A name that is there already is no file of an
// arrival in progress (each has its own key): it is removed, the link
// itself and not what it points to, and the file made anew once.
std::unique_ptr<FileDesc> createSpoolFile(const string &path) {
    std::unique_ptr<FileDesc> file = FileDesc::open(path.c_str(), kSpoolFileFlags, kSpoolFileMode);
    if (file || errno != EEXIST) return file;
    dprintfx(D::ALWAYS, "%s: %s was in the spool already; it is removed, not written through.\n",
             "LmDaemon", path.c_str());
    if (::unlink(path.c_str()) != 0) return nullptr;
    return FileDesc::open(path.c_str(), kSpoolFileFlags, kSpoolFileMode);
}

// Receives the file of the current record into file; the bytes received, or
// -1. A record that holds more than the sender announced is refused too.
int64_t receiveWhole(NetFile &transfer, ZqStream &stream, int64_t maxLength = -1) {
    int64_t bytes = transfer.receiveFile(maxLength);
    if (bytes < 0) {
        if (errno == 0) errno = EIO;  // the stream ended early
        return -1;
    }
    char extra;
    if (XDR_GETBYTES(stream.xdrs(), &extra, 1)) {
        errno = EMSGSIZE;
        return -1;
    }
    return bytes;
}

void discard(const string &name) {
    if (removeFile(name.c_str()) != 0)
        dprintfx(D::ALWAYS, "RECEIVE_EXECUTABLES: Cannot remove %s. errno = %d.\n", name.c_str(),
                 errno);
}
}  // namespace

// The file opened is the temporary name (name and ".tmp"); name is the
// final one, which commitSpoolFiles gives it once it is whole and durable.
std::unique_ptr<FileDesc> LmDaemon::initReceiveSubmitUsersJCF(int key, string &name) {
    name = string::format("%s/job%06d.jcf", spool_.c_str(), key);
    dprintfx(D::MULTICLUSTER, "(VARNOK) initReceiveSubmitUsersJCF: fname =%s job_number= %d\n",
             name.c_str(), key);
    return createSpoolFile(name + ".tmp");
}

int LmDaemon::receiveSubmitUsersJCF(ZqStream &stream, Job *job, SpoolFiles &files) {
    static const char *const label = "int LmDaemon::receiveSubmitUsersJCF(ZqStream&, Job*)";
    string name;
    std::unique_ptr<FileDesc> file = initReceiveSubmitUsersJCF(job->jobQueueKey(), name);
    if (!file) return 0;
    const string tempName = name + ".tmp";
    NetFile transfer(name, *file, stream);
    errno = 0;
    bool whole = receiveWhole(transfer, stream, maxJcfSize()) >= 0;
    int e = errno;
    if (file->close() != 0 && whole) {
        whole = false;
        e = errno;
    }
    if (!whole) {
        dprintfx(D::ALWAYS, "%s: Error receiving file %s. errno = %d\n", label, name.c_str(), e);
        if (removeFile(tempName.c_str()) != 0)
            dprintfx(D::ALWAYS, "%s: Cannot remove %s. errno = %d\n", label, tempName.c_str(),
                     errno);
        return 0;
    }
    files.temporary.push_back(tempName);
    files.final.push_back(name);
    return 1;
}

std::unique_ptr<FileDesc> LmDaemon::initReceiveSubmitExecutable(int key, int index,
                                                                string &tempName,
                                                                string &finalName) {
    finalName = string::format("%s/job%06d.ickpt.%d", spool_.c_str(), key, index);
    tempName = string::format("%s/job%06d.ickpt.%d.tmp", spool_.c_str(), key, index);
    dprintfx(D::GENERAL, "initReceiveSubmitExecutable: fname =%s job_number = %d\n",
             finalName.c_str(), key);
    return createSpoolFile(tempName);
}

int LmDaemon::receiveSubmitExecutables(ZqStream &stream, Job *job, SpoolFiles &files) {
    const int count = job->executables();
    if (count < 1) return 0;
    const int key = job->jobQueueKey();
    const size_t first = files.temporary.size();
    int result = 1;
    for (int i = 0; i < count; ++i) {
        string tempName, finalName;
        errno = 0;
        std::unique_ptr<FileDesc> file = initReceiveSubmitExecutable(key, i, tempName, finalName);
        if (!file) {
            int e = errno;
            dprintfx(D::ALWAYS,
                     "RECEIVE_EXECUTABLES: Error creating temp file %s. errno = %d [%s]\n",
                     tempName.c_str(), e, strerror(e));
            result = 0;
            break;
        }
        files.temporary.push_back(tempName);
        files.final.push_back(finalName);
        NetFile transfer(finalName, *file, stream);
        errno = 0;
        bool whole = (i == 0 || stream.skiprecord()) && receiveWhole(transfer, stream) >= 0;
        int e = errno;
        if (file->close() != 0 && whole) {
            whole = false;
            e = errno;
        }
        if (!whole) {
            dprintfx(D::ALWAYS, "RECEIVE_EXECUTABLES: Error receiving file %s. errno = %d\n",
                     tempName.c_str(), e);
            result = 0;
            break;
        }
        dprintfx(D::JOBFLOW, "RECEIVE_EXECUTABLES: Received file %s, %s bytes read.\n",
                 finalName.c_str(),
                 string::format("%lld", static_cast<long long>(transfer.byteCount())).c_str());
    }
    if (result == 0) {
        for (size_t i = first; i < files.temporary.size(); ++i) discard(files.temporary[i]);
        files.temporary.resize(first);
        files.final.resize(first);
    }
    return result;
}

int LmDaemon::commitSpoolFiles(SpoolFiles &files) {
    if (files.temporary.empty()) return 1;
    // The files are durable before their final names exist: an
    // acknowledged job's files survive a crash, and a final name always
    // holds a whole file.
    int result = 1;
    if (spoolCommit_.makeDurable(spool_) != 0) {
        dprintfx(D::ALWAYS, "RECEIVE_EXECUTABLES: Cannot make %s durable. errno = %d.\n",
                 files.temporary.back().c_str(), errno);
        result = 0;
    }
    size_t renamed = 0;
    for (; result == 1 && renamed < files.temporary.size(); ++renamed) {
        if (std::rename(files.temporary[renamed].c_str(), files.final[renamed].c_str()) != 0) {
            dprintfx(D::ALWAYS, "RECEIVE_EXECUTABLES: Cannot rename %s to %s. errno = %d.\n",
                     files.temporary[renamed].c_str(), files.final[renamed].c_str(), errno);
            result = 0;
        }
    }
    // One sync of the spool directory makes every new name durable, or the
    // file system's sync that another arrival started after the renames.
    uint64_t names = 0;
    if (result == 1 && ((names = spoolCommit_.noteNames(spool_)) == 0 ||
                        spoolCommit_.makeNamesDurable(spool_, names) != 0)) {
        dprintfx(D::ALWAYS, "RECEIVE_EXECUTABLES: Cannot make %s durable. errno = %d.\n",
                 files.final.back().c_str(), errno);
        result = 0;
    }
    if (result == 0) {
        for (size_t i = 0; i < files.temporary.size(); ++i)
            discard(i < renamed ? files.final[i] : files.temporary[i]);
    }
    files.temporary.clear();
    files.final.clear();
    return result;
}

void LmDaemon::discardSpoolFiles(SpoolFiles &files) {
    for (const string &name : files.temporary) discard(name);
    files.temporary.clear();
    files.final.clear();
}
