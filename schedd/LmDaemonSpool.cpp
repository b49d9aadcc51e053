// A job's spool files received from the submit client: its job command
// file and its executables. Each is written as an unnamed file of the
// spool, made durable and only then linked under its final name, so that a
// final name always holds a whole file and a crash before the link leaves
// no name at all. Where the file system makes no unnamed files, a file is
// written under a temporary name and renamed instead. A job's files share
// their syncs, which are the spool's shared ones too: one sync of its file
// system for the data of all of them (it covers every arrival waiting for
// it, and the job queue's writes when it lies there), then one for all the
// new names. After links that is a sync of the file system again (a link
// changes the file's own link count as well as the directory), shared with
// the data of the arrivals behind; after renames it is one sync of the
// spool directory (or the next sync of the file system, when one began
// after the renames).
#include <fcntl.h>
#include <sys/stat.h>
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

// A name that is there already is no file of an arrival in progress (each
// has its own key): it is removed, the link itself and not what it points
// to. False (errno) when it cannot be.
bool removePlanted(const string &path) {
    dprintfx(D::ALWAYS, "%s: %s was in the spool already; it is removed, not written through.\n",
             "LmDaemon", path.c_str());
    return ::unlink(path.c_str()) == 0;
}

// A new spool file at path, made anew once over a name found there.
std::unique_ptr<FileDesc> createNamedSpoolFile(const string &path) {
    std::unique_ptr<FileDesc> file = FileDesc::open(path.c_str(), kSpoolFileFlags, kSpoolFileMode);
    if (file || errno != EEXIST) return file;
    if (!removePlanted(path)) return nullptr;
    return FileDesc::open(path.c_str(), kSpoolFileFlags, kSpoolFileMode);
}

// A new unnamed file in spool, or null (errno) when it cannot be made.
// EOPNOTSUPP, EISDIR (a system that does not know the flag) and EINVAL
// mean the file system makes none.
std::unique_ptr<FileDesc> createUnnamedSpoolFile(const string &spool) {
    return FileDesc::open(spool.c_str(), O_TMPFILE | O_RDWR, kSpoolFileMode);
}

bool makesNoUnnamedFiles(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// A new spool file: unnamed, or under tempName where the file system makes
// no unnamed files. Making a file may wait for the disk (the file system
// reads its inode tables to find a free inode, the longer the more files
// were removed lately); the arrival runs without the global thread
// control, so arrivals at other steps go on meanwhile. The file system
// makes the inodes of one directory's group one at a time, under a lock
// that many threads at once would only spin on: making makes the files of
// every arrival waiting one after the other, and they go on together.
std::unique_ptr<FileDesc> createSpoolFile(SerialCalls &making, const string &spool,
                                          const string &tempName) {
    std::unique_ptr<FileDesc> file;
    making.run([&] {
        file = createUnnamedSpoolFile(spool);
        if (!file && makesNoUnnamedFiles(errno)) file = createNamedSpoolFile(tempName);
        return file ? 0 : -1;
    });
    return file;
}

// A file made unnamed has no link yet.
bool isUnnamed(const FileDesc &file) {
    struct stat st;
    return ::fstat(file.fd(), &st) == 0 && st.st_nlink == 0;
}

// Gives the unnamed file its name, once over a name found there (a link
// is never made over an existing name, so a planted one is not followed).
int linkUnnamed(const FileDesc &file, const string &name) {
    const string self = string::format("/proc/self/fd/%d", file.fd());
    for (int attempt = 0;; ++attempt) {
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return 0;
        if (errno != EEXIST || attempt > 0 || !removePlanted(name)) return -1;
    }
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

// The received file at index i goes: its temporary name, or the unnamed
// file itself.
void discardReceived(LmDaemon::SpoolFiles &files, size_t i) {
    if (files.unnamed[i]) {
        files.unnamed[i].reset();
        return;
    }
    discard(files.temporary[i]);
}

// A received file into files; an unnamed one is taken from file and stays
// open until it is linked.
void keepReceived(LmDaemon::SpoolFiles &files, const string &tempName, const string &finalName,
                  std::unique_ptr<FileDesc> &file, bool unnamed) {
    files.temporary.push_back(tempName);
    files.final.push_back(finalName);
    files.unnamed.push_back(unnamed ? std::move(file) : nullptr);
}
}  // namespace

// name is the final name, which commitSpoolFiles gives the file once it is
// whole and durable. The file is unnamed, or where the file system makes
// none, the temporary name (name and ".tmp").
std::unique_ptr<FileDesc> LmDaemon::initReceiveSubmitUsersJCF(int key, string &name) {
    name = string::format("%s/job%06d.jcf", spool_.c_str(), key);
    dprintfx(D::MULTICLUSTER, "(VARNOK) initReceiveSubmitUsersJCF: fname =%s job_number= %d\n",
             name.c_str(), key);
    return createSpoolFile(spoolFileMaking_, spool_, name + ".tmp");
}

int LmDaemon::receiveSubmitUsersJCF(ZqStream &stream, Job *job, SpoolFiles &files) {
    static const char *const label = "int LmDaemon::receiveSubmitUsersJCF(ZqStream&, Job*)";
    string name;
    std::unique_ptr<FileDesc> file = initReceiveSubmitUsersJCF(job->jobQueueKey(), name);
    if (!file) return 0;
    const string tempName = name + ".tmp";
    const bool unnamed = isUnnamed(*file);
    NetFile transfer(name, *file, stream);
    errno = 0;
    bool whole = receiveWhole(transfer, stream, maxJcfSize()) >= 0;
    int e = errno;
    // An unnamed file stays open until it is linked.
    if (!unnamed && file->close() != 0 && whole) {
        whole = false;
        e = errno;
    }
    if (!whole) {
        dprintfx(D::ALWAYS, "%s: Error receiving file %s. errno = %d\n", label, name.c_str(), e);
        if (!unnamed && removeFile(tempName.c_str()) != 0)
            dprintfx(D::ALWAYS, "%s: Cannot remove %s. errno = %d\n", label, tempName.c_str(),
                     errno);
        return 0;
    }
    keepReceived(files, tempName, name, file, unnamed);
    return 1;
}

std::unique_ptr<FileDesc> LmDaemon::initReceiveSubmitExecutable(int key, int index,
                                                                string &tempName,
                                                                string &finalName) {
    finalName = string::format("%s/job%06d.ickpt.%d", spool_.c_str(), key, index);
    tempName = string::format("%s/job%06d.ickpt.%d.tmp", spool_.c_str(), key, index);
    dprintfx(D::GENERAL, "initReceiveSubmitExecutable: fname =%s job_number = %d\n",
             finalName.c_str(), key);
    return createSpoolFile(spoolFileMaking_, spool_, tempName);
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
        FileDesc &written = *file;
        const bool named = !isUnnamed(written);
        keepReceived(files, tempName, finalName, file, !named);
        NetFile transfer(finalName, written, stream);
        errno = 0;
        bool whole = (i == 0 || stream.skiprecord()) && receiveWhole(transfer, stream) >= 0;
        int e = errno;
        // An unnamed file stays open until it is linked.
        if (named && written.close() != 0 && whole) {
            whole = false;
            e = errno;
        }
        if (!whole) {
            dprintfx(D::ALWAYS, "RECEIVE_EXECUTABLES: Error receiving file %s. errno = %d\n",
                     named ? tempName.c_str() : finalName.c_str(), e);
            result = 0;
            break;
        }
        dprintfx(D::JOBFLOW, "RECEIVE_EXECUTABLES: Received file %s, %s bytes read.\n",
                 finalName.c_str(),
                 string::format("%lld", static_cast<long long>(transfer.byteCount())).c_str());
    }
    if (result == 0) {
        for (size_t i = first; i < files.temporary.size(); ++i) discardReceived(files, i);
        files.temporary.resize(first);
        files.final.resize(first);
        files.unnamed.resize(first);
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
                 files.final.back().c_str(), errno);
        result = 0;
    }
    size_t named = 0;
    bool linked = false;
    // The names of one directory are made one at a time by the kernel
    // (under the directory's lock): the names of every arrival waiting are
    // made by one thread in one pass.
    if (result == 1)
        spoolNaming_.run([&] {
            for (; named < files.temporary.size(); ++named) {
                const string &finalName = files.final[named];
                if (std::unique_ptr<FileDesc> &file = files.unnamed[named]) {
                    linked = true;
                    if (linkUnnamed(*file, finalName) != 0) {
                        dprintfx(D::ALWAYS, "RECEIVE_EXECUTABLES: Cannot link %s. errno = %d.\n",
                                 finalName.c_str(), errno);
                        result = 0;
                        break;
                    }
                } else if (std::rename(files.temporary[named].c_str(), finalName.c_str()) != 0) {
                    dprintfx(D::ALWAYS,
                             "RECEIVE_EXECUTABLES: Cannot rename %s to %s. errno = %d.\n",
                             files.temporary[named].c_str(), finalName.c_str(), errno);
                    result = 0;
                    break;
                }
            }
            return 0;
        });
    // The new names are durable with their files' link counts by the next
    // sync of the file system after the links; renamed files need only the
    // directory's entries: one sync of the spool directory makes every new
    // name durable, or the file system's sync that another arrival started
    // after the renames.
    uint64_t names = 0;
    if (result == 1 &&
        (linked ? spoolCommit_.makeDurable(spool_) != 0
                : ((names = spoolCommit_.noteNames(spool_)) == 0 ||
                   spoolCommit_.makeNamesDurable(spool_, names) != 0))) {
        dprintfx(D::ALWAYS, "RECEIVE_EXECUTABLES: Cannot make %s durable. errno = %d.\n",
                 files.final.back().c_str(), errno);
        result = 0;
    }
    if (result == 0) {
        for (size_t i = 0; i < files.temporary.size(); ++i) {
            if (i < named)
                discard(files.final[i]);
            else
                discardReceived(files, i);
        }
    }
    files.temporary.clear();
    files.final.clear();
    // A linked file's data is durable already: a failed close loses nothing.
    files.unnamed.clear();
    return result;
}

void LmDaemon::discardSpoolFiles(SpoolFiles &files) {
    for (size_t i = 0; i < files.temporary.size(); ++i) discardReceived(files, i);
    files.temporary.clear();
    files.final.clear();
    files.unnamed.clear();
}
