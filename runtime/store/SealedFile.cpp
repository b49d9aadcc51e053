#include "runtime/store/SealedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "runtime/base/Log.h"
#include "runtime/store/Digest.h"
#include "runtime/store/FileDesc.h"
#include "runtime/store/SpareFiles.h"
#include "runtime/sync/Thread.h"

namespace SealedFile {
namespace {

constexpr char kMagic[4] = {'T', 'V', 'S', '1'};
constexpr size_t kSealSize = sizeof kMagic + sizeof(Digest);

bool sealOf(const std::vector<char> &content, std::vector<char> &seal) {
    Digest d;
    if (!digestOf({{content.data(), content.size()}}, d)) return false;
    seal.assign(kMagic, kMagic + sizeof kMagic);
    seal.insert(seal.end(), d.begin(), d.end());
    return true;
}

// Removes a temporary file, keeping errno of the failure that led here.
void discard(const string &tmp) {
    int saved = errno;
    if (removeFile(tmp.c_str()) != 0)
        dprintfx(D::ALWAYS, "SealedFile: cannot remove %s, errno = %d\n", tmp.c_str(), errno);
    errno = saved;
}

// Why the unnamed way was not taken: the file system makes no unnamed
// files, or /proc (through which one is linked) is not there.
bool noUnnamedFiles(int error) {
    return error == EOPNOTSUPP || error == EISDIR ||
           (error == ENOENT && ::access("/proc/self/fd", F_OK) != 0);
}

// Content and seal in a new unnamed file of path's directory, its mode
// and owner set: the descriptor, or -1 with errno. The inode is made
// without the directory's lock, which a named file's creation holds
// throughout while every step's writers wait for it.
int writeUnnamed(const string &path, const std::vector<char> &content,
                 const std::vector<char> &seal, mode_t mode, const struct stat *like,
                 Lasting lasting) {
    int slash = path.rfind('/');
    string directory = slash < 0 ? string(".") : slash == 0 ? string("/") : path.substr(0, slash);
    int fd = SpareFiles::take(directory);
    if (fd < 0) fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    FileDesc file(fd);
    if (like) mode = like->st_mode & 07777;
    bool giveAway =
        like && ::geteuid() == 0 && (like->st_uid != ::geteuid() || like->st_gid != ::getegid());
    if ((giveAway && ::fchown(fd, like->st_uid, like->st_gid) != 0) || ::fchmod(fd, mode) != 0 ||
        file.write(content.data(), static_cast<long>(content.size())) < 0 ||
        file.write(seal.data(), static_cast<long>(seal.size())) < 0 ||
        (lasting == Lasting::Synced && file.sync() != 0))
        return -1;
    return file.detach_fd();
}

// Gives the unnamed file a name; false with errno (EEXIST: the name is
// taken). Linking a descriptor by its /proc name needs no privilege.
bool linkUnnamed(int fd, const char *name) {
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    return ::linkat(AT_FDCWD, self, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0;
}

// path + "." + six letters or digits, different at every call.
string temporaryName(const string &path) {
    static std::atomic<uint64_t> counter{0};
    thread_local std::mt19937_64 random(std::random_device{}() ^
                                        (static_cast<uint64_t>(::getpid()) << 32));
    uint64_t r = random() ^ counter.fetch_add(0x9e3779b97f4a7c15ull);
    static const char letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    char suffix[8] = {'.'};
    for (int i = 1; i <= 6; ++i, r /= 62) suffix[i] = letters[r % 62];
    suffix[7] = 0;
    string name = path;
    name += suffix;
    return name;
}

// Writes content and seal into a new temporary file beside path; the file's
// name is left in tmp. With like given, the new file keeps that file's mode
// and (when we may give files away, as root) its owner.
bool writeTemporary(const string &path, const std::vector<char> &content, mode_t mode,
                    const struct stat *like, string &tmp, Lasting lasting) {
    // Making a file waits for the disk and for the directory, which other
    // writers hold meanwhile: the global thread control is given up first
    // (see Thread.h), as before a sync.
    Thread::loseControl();
    std::vector<char> seal;
    if (!sealOf(content, seal)) {
        errno = EIO;
        return false;
    }
    int unnamed = writeUnnamed(path, content, seal, mode, like, lasting);
    if (unnamed >= 0) {
        FileDesc file(unnamed);
        for (int attempt = 0; attempt < 100; ++attempt) {
            string name = temporaryName(path);
            if (linkUnnamed(unnamed, name.c_str())) {
                tmp = name;
                if (file.close() == 0) return true;
                discard(tmp);
                return false;
            }
            if (errno != EEXIST) break;
        }
        if (!noUnnamedFiles(errno)) return false;
    } else if (!noUnnamedFiles(errno)) {
        return false;
    }
    std::vector<char> name(path.c_str(), path.c_str() + path.length());
    const char suffix[] = ".XXXXXX";
    name.insert(name.end(), suffix, suffix + sizeof suffix);
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return false;
    FileDesc file(fd);
    tmp = name.data();
    if (like) mode = like->st_mode & 07777;
    bool giveAway =
        like && ::geteuid() == 0 && (like->st_uid != ::geteuid() || like->st_gid != ::getegid());
    if ((giveAway && ::fchown(fd, like->st_uid, like->st_gid) != 0) || ::fchmod(fd, mode) != 0 ||
        file.write(content.data(), static_cast<long>(content.size())) < 0 ||
        file.write(seal.data(), static_cast<long>(seal.size())) < 0 ||
        (lasting == Lasting::Synced && file.sync() != 0) ||
        file.close() != 0) {
        discard(tmp);
        return false;
    }
    return true;
}

// Makes the new file unnamed and links it under path once whole: one
// change of the directory, where a named temporary takes three (its
// creation, the link and its removal). Answers 1 made, 0 refused (errno
// kept: EEXIST when path exists), -1 when the unnamed way is not there
// (the caller takes the named way).
int createUnnamed(const string &path, const std::vector<char> &content, mode_t mode,
                  Lasting lasting) {
    Thread::loseControl();
    std::vector<char> seal;
    if (!sealOf(content, seal)) {
        errno = EIO;
        return 0;
    }
    int fd = writeUnnamed(path, content, seal, mode, nullptr, lasting);
    if (fd < 0) return noUnnamedFiles(errno) ? -1 : 0;
    FileDesc file(fd);
    if (linkUnnamed(fd, path.c_str())) return 1;
    return noUnnamedFiles(errno) ? -1 : 0;
}

// Puts the whole temporary file tmp at path; false with errno. A file
// that is only to outlast its writer, replacing the regular file the
// caller holds (like), swaps names with it, whose name then goes: a rename
// over an existing name makes the file system write the new data out at
// once, on this thread (its guard for programs that replace files without
// a sync), and the replaced file, given blocks on disk by that, then frees
// and discards them at its last close. A synced file has its data on disk
// already and is renamed.
bool replaceWith(const string &tmp, const string &path, Lasting lasting,
                 const struct stat *like) {
    const bool swap = lasting == Lasting::Atomic && like && S_ISREG(like->st_mode);
    if (swap &&
        ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
        discard(tmp);  // now the replaced file's name
        return true;
    }
    // Nothing to swap with, or a file system that swaps no names.
    if (swap && errno != ENOENT && errno != EINVAL) return false;
    return ::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

Result write(const string &path, const std::vector<char> &content, mode_t mode,
             const struct stat *like, bool syncDirectory, Lasting lasting) {
    string tmp;
    if (!writeTemporary(path, content, mode, like, tmp, lasting)) return Result::IoError;
    if (!replaceWith(tmp, path, lasting, like)) {
        discard(tmp);
        return Result::IoError;
    }
    if (!syncDirectory || lasting == Lasting::Atomic) return Result::Ok;
    return syncDirectoryOf(path.c_str()) == 0 ? Result::Ok : Result::IoError;
}

Result create(const string &path, const std::vector<char> &content, mode_t mode,
              bool syncDirectory, Lasting lasting) {
    // link() refuses an existing name, so two creators cannot both succeed.
    int made = createUnnamed(path, content, mode, lasting);
    if (made == 0) return Result::IoError;
    if (made < 0) {
        string tmp;
        if (!writeTemporary(path, content, mode, nullptr, tmp, lasting)) return Result::IoError;
        int linked = ::link(tmp.c_str(), path.c_str());
        discard(tmp);
        if (linked != 0) return Result::IoError;
    }
    if (!syncDirectory || lasting == Lasting::Atomic) return Result::Ok;
    return syncDirectoryOf(path.c_str()) == 0 ? Result::Ok : Result::IoError;
}

Result readFd(int fd, std::vector<char> &content) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return Result::IoError;
    size_t size = static_cast<size_t>(st.st_size);
    if (size < kSealSize || size - kSealSize > kMaxContent) return Result::Damaged;
    std::vector<char> bytes(size);
    size_t done = 0;
    while (done < size) {
        ssize_t got = ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Result::IoError;
        if (got == 0) return Result::Damaged;  // shrank while being read
        done += static_cast<size_t>(got);
    }
    content.assign(bytes.begin(), bytes.end() - kSealSize);
    std::vector<char> seal;
    if (!sealOf(content, seal)) return Result::IoError;
    if (std::memcmp(seal.data(), bytes.data() + content.size(), kSealSize) != 0) {
        content.clear();
        return Result::Damaged;
    }
    return Result::Ok;
}

Result read(const string &path, std::vector<char> &content) {
    auto file = FileDesc::open(path.c_str(), O_RDONLY);
    if (!file) return errno == ENOENT ? Result::Missing : Result::IoError;
    return readFd(file->fd(), content);
}

}  // namespace SealedFile
