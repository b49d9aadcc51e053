#include "runtime/store/SealedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/base/Log.h"
#include "runtime/store/Digest.h"
#include "runtime/store/FileDesc.h"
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

}  // namespace

Result write(const string &path, const std::vector<char> &content, mode_t mode,
             const struct stat *like, bool syncDirectory, Lasting lasting) {
    string tmp;
    if (!writeTemporary(path, content, mode, like, tmp, lasting)) return Result::IoError;
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        discard(tmp);
        return Result::IoError;
    }
    if (!syncDirectory || lasting == Lasting::Atomic) return Result::Ok;
    return syncDirectoryOf(path.c_str()) == 0 ? Result::Ok : Result::IoError;
}

Result create(const string &path, const std::vector<char> &content, mode_t mode,
              bool syncDirectory, Lasting lasting) {
    string tmp;
    if (!writeTemporary(path, content, mode, nullptr, tmp, lasting)) return Result::IoError;
    // link() refuses an existing name, so two creators cannot both succeed.
    int linked = ::link(tmp.c_str(), path.c_str());
    discard(tmp);
    if (linked != 0) return Result::IoError;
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
