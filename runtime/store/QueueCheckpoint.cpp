/*
 * Replaces a queue's dbm pair by building a new one beside it and renaming it over the old.
 * write() runs prepare(), install() and a directory sync in that order. After a crash,
 * rollForward() must come before ensureMarker() and removeLeftovers(), since these can delete the
 * hidden pair it would install. The generation stored in the pair ties it to a journal.
 */
#include "runtime/store/QueueCheckpoint.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "runtime/base/Log.h"
#include "runtime/store/CrashPoint.h"
#include "runtime/store/FileDesc.h"
#include "runtime/store/QueueDbm.h"
#include "runtime/store/QueueKey.h"
#include "runtime/store/RecordFrame.h"
#include "runtime/sync/Thread.h"

namespace QueueCheckpoint {
namespace {

// A hidden name in the queue's directory, so that no spool clean-up takes
// it for a job's file.
string hiddenPath(const string &path) {
    // For /q/jobs this gives /q/.jobs.checkpoint. Without a slash the index is -1, so substr
    // starts at 0 and jobs becomes ./.jobs.checkpoint.
    int slash = path.rfind('/');
    string dir = slash < 0 ? string(".") : path.substr(0, slash);
    return dir + "/." + path.substr(slash + 1) + ".checkpoint";
}

// Keeps errno, so a failing caller can clean up and still report its own error.
void removeLogged(const string &path) {
    int saved = errno;
    if (removeFile(path.c_str()) != 0)
        dprintfx(D::ALWAYS, "QueueCheckpoint: cannot remove %s, errno = %d\n", path.c_str(), errno);
    errno = saved;
}

// fsync works on the file, not on one descriptor's writes, so a fresh read-only descriptor also
// flushes what the closed database wrote.
int syncFile(const string &path) {
    auto f = FileDesc::open(path.c_str(), O_RDONLY);
    if (!f) return -1;
    Thread::loseControl();  // for the rest of the transaction (see Thread.h)
    return ::fsync(f->fd()) == 0 ? 0 : -1;
}

// Stores eight bytes, highest first: generation 258 ends in the bytes 1 and 2. readGeneration()
// reverses this and must open the seal with the same key.
int storeGeneration(QueueDbm &db, uint64_t generation) {
    std::vector<char> bytes;
    for (int i = 0; i < 8; ++i)
        bytes.push_back(static_cast<char>((generation >> (56 - 8 * i)) & 0xff));
    std::vector<char> sealed;
    if (!RecordFrame::seal(QueueKey::checkpoint(), bytes, sealed)) {
        errno = EIO;
        return -1;
    }
    return db.store(QueueKey::checkpoint(), sealed);
}

// The new pair under the hidden names, closed and synced; 0 or -1.
int writeHidden(const string &hidden, mode_t mode, uint64_t generation, const Fill &fill) {
    {
        // The inner scope closes the database before the syncs below, so that they cover what gdbm
        // writes on closing.
        auto db = QueueDbm::open(hidden, O_RDWR | O_CREAT | O_TRUNC, mode);
        if (!db || db->unmapped() != 0 || fill(*db) != 0 ||
            storeGeneration(*db, generation) != 0)
            return -1;
    }
    return syncFile(QueueDbm::pagPath(hidden)) == 0 && syncFile(QueueDbm::dirPath(hidden)) == 0
               ? 0
               : -1;
}

void removeHiddenPair(const string &path) {
    string hidden = hiddenPath(path);
    removeLogged(QueueDbm::pagPath(hidden));
    removeLogged(QueueDbm::dirPath(hidden));
}

}  // namespace

string hiddenJournalPath(const string &path) {
    return hiddenPath(path) + ".log";
}

void removeLeftovers(const string &path) {
    removeHiddenPair(path);
    removeLogged(hiddenJournalPath(path));
}

int rollForward(const string &path, uint64_t journalGeneration) {
    string hidden = hiddenPath(path);
    struct stat st;
    if (::stat(QueueDbm::pagPath(hidden).c_str(), &st) != 0) return errno == ENOENT ? 0 : -1;
    uint64_t generation = 0;
    {
        auto db = QueueDbm::open(hidden, O_RDONLY, st.st_mode & 0777);
        if (!db || readGeneration(*db, generation) != 0) return 0;  // half written: a leftover
    }
    // A pair of another generation does not belong to this journal and is left alone; one without
    // a generation record compares as 0.
    if (generation != journalGeneration) return 0;
    // If a crash falls between the two renames, the next call finds no hidden .pag file and
    // returns 0; the records are already in place.
    if (::rename(QueueDbm::pagPath(hidden).c_str(), QueueDbm::pagPath(path).c_str()) != 0 ||
        ::rename(QueueDbm::dirPath(hidden).c_str(), QueueDbm::dirPath(path).c_str()) != 0 ||
        syncDirectoryOf(QueueDbm::pagPath(path).c_str()) != 0)
        return -1;
    dprintfx(D::ALWAYS, "QueueCheckpoint: the checkpoint of %s was installed after a crash.\n",
             path.c_str());
    return 1;
}


int ensureMarker(const string &path) {
    struct stat pag, dir;
    if (::stat(QueueDbm::pagPath(path).c_str(), &pag) != 0) return -1;
    bool present = ::stat(QueueDbm::dirPath(path).c_str(), &dir) == 0;
    if (!present && errno != ENOENT) return -1;
    // The same inode on the same device means that both names are one file, which is the hard link
    // case.
    if (present && (dir.st_ino != pag.st_ino || dir.st_dev != pag.st_dev)) return 0;
    // The marker of an empty pair made for the purpose.
    string hidden = hiddenPath(path);
    removeLeftovers(path);
    // The temporary handle is destroyed at the end of this statement, so the pair is closed before
    // its marker is synced.
    bool made = QueueDbm::open(hidden, O_RDWR | O_CREAT | O_TRUNC, pag.st_mode & 0777) != nullptr;
    made = made && syncFile(QueueDbm::dirPath(hidden)) == 0 &&
           ::rename(QueueDbm::dirPath(hidden).c_str(), QueueDbm::dirPath(path).c_str()) == 0 &&
           syncDirectoryOf(QueueDbm::dirPath(path).c_str()) == 0;
    int saved = errno;
    removeLeftovers(path);
    errno = saved;
    return made ? 0 : -1;
}

int readGeneration(QueueDbm &db, uint64_t &generation) {
    generation = 0;
    std::vector<char> stored, bytes;
    int found = db.fetch(QueueKey::checkpoint(), stored);
    if (found <= 0) return found;
    if (!RecordFrame::open(QueueKey::checkpoint(), stored.data(), stored.size(), bytes) ||
        bytes.size() != 8) {
        errno = EIO;
        return -1;
    }
    // Without the cast, a byte such as 0x80 could be sign-extended and fill the higher bytes with
    // ones.
    for (char c : bytes) generation = (generation << 8) | static_cast<unsigned char>(c);
    return 0;
}

int prepare(const string &path, mode_t mode, uint64_t generation, const Fill &fill) {
    // Only the pair is cleared; a hidden journal that the caller has already started stays.
    removeHiddenPair(path);
    if (writeHidden(hiddenPath(path), mode, generation, fill) == 0) return 0;
    removeHiddenPair(path);
    return -1;
}

int install(const string &path) {
    // The records first: the .dir marker of the old pair serves the new
    // one as well, so a crash between the two leaves the new pair in place.
    string hidden = hiddenPath(path);
    if (::rename(QueueDbm::pagPath(hidden).c_str(), QueueDbm::pagPath(path).c_str()) != 0) {
        removeHiddenPair(path);
        return -1;
    }
    CrashPoint::at("checkpoint-renames");
    if (::rename(QueueDbm::dirPath(hidden).c_str(), QueueDbm::dirPath(path).c_str()) != 0) {
        // The old marker stays; the next open checks it.
        removeHiddenPair(path);
        return -1;
    }
    return 0;
}

int write(const string &path, mode_t mode, uint64_t generation, const Fill &fill) {
    if (prepare(path, mode, generation, fill) != 0 || install(path) != 0) return -1;
    // This makes the renames themselves durable; the contents of the files were synced in
    // prepare().
    if (syncDirectoryOf(QueueDbm::pagPath(path).c_str()) != 0) return -2;
    CrashPoint::at("checkpoint-installed");
    return 0;
}

}  // namespace QueueCheckpoint
