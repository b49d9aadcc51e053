/*
 * Copies a file to or from a record stream chunk by chunk, so the buffer never exceeds one chunk.
 * Both sides must cut the bytes alike, because XDR pads an opaque to a multiple of four: 100001
 * bytes go as 65536 and 34465, the latter with three padding bytes.
 */
#include "runtime/store/NetFile.h"

#include <rpc/xdr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "runtime/base/Log.h"
#include "runtime/store/FileDesc.h"
#include "runtime/stream/ZqStream.h"

int64_t NetFile::sendFile() {
    bytes_ = 0;
    struct stat st;
    if (::fstat(file_.fd(), &st) != 0 || ::lseek(file_.fd(), 0, SEEK_SET) < 0) return -1;
    // The length is fixed here; bytes appended to the file later are not sent.
    int64_t length = st.st_size;
    stream_.encode();
    if (!stream_.route(length)) return -1;
    std::vector<char> chunk(static_cast<size_t>(std::min(length, kChunk)));
    while (bytes_ < length) {
        u_int n = static_cast<u_int>(std::min(length - bytes_, kChunk));
        if (file_.readFully(chunk.data(), n) < 0) {
            dprintfx(D::ALWAYS, "NetFile: cannot read %s, errno = %d\n", name_.c_str(), errno);
            return -1;
        }
        if (!xdr_opaque(stream_.xdrs(), chunk.data(), n)) return -1;
        bytes_ += n;
    }
    return stream_.endofrecord(1) ? bytes_ : -1;
}

int64_t NetFile::receiveFile(int64_t maxLength) {
    bytes_ = 0;
    int64_t length = -1;
    stream_.decode();
    if (!stream_.route(length) || length < 0) return -1;
    // Checked before the buffer is allocated or the file touched; a limit of 0 admits only an
    // empty file.
    if (maxLength >= 0 && length > maxLength) {
        dprintfx(D::ALWAYS, "NetFile: %s is announced with %lld bytes, more than the %lld allowed\n",
                 name_.c_str(), static_cast<long long>(length), static_cast<long long>(maxLength));
        errno = EFBIG;
        return -1;
    }
    std::vector<char> chunk(static_cast<size_t>(std::min(length, kChunk)));
    while (bytes_ < length) {
        u_int n = static_cast<u_int>(std::min(length - bytes_, kChunk));
        if (!xdr_opaque(stream_.xdrs(), chunk.data(), n)) return -1;
        if (file_.write(chunk.data(), n) < 0) {
            dprintfx(D::ALWAYS, "NetFile: cannot write %s, errno = %d\n", name_.c_str(), errno);
            return -1;
        }
        // Counted only once written, so after a failed write byteCount() leaves out that chunk,
        // though part of it may be in the file.
        bytes_ += n;
    }
    return bytes_;
}
