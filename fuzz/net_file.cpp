// A whole file received on a record stream (the executables and the job
// command file of a submitted job), written into a memory file, with and
// without a bound on its length.
#include <sys/mman.h>

#include <cstdlib>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "runtime/store/FileDesc.h"
#include "runtime/store/NetFile.h"
#include "runtime/stream/ZqStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quietLog();
    if (size == 0) return 0;
    int64_t bound = (data[0] & 1) ? 1 << 16 : -1;
    auto stream = NetRecordStream::overMemory(std::vector<char>(data + 1, data + size));
    stream->decode();
    if (!stream->skiprecord()) return 0;
    int fd = memfd_create("net-file", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    FileDesc file(fd);
    NetFile received("fuzz", file, *stream);
    received.receiveFile(bound);
    return 0;
}
