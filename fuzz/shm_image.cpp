// The shared-memory configuration image: a segment's copy checked and split
// into its buffers, then read into an empty configuration. With the first
// byte odd the rest is taken as the six buffers (each a 4-byte big-endian
// length and its bytes, the last one taking what is left), laid out with a
// sound header and checksum, so that the buffer readers are reached.
#include <cstdlib>
#include <ctime>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "runtime/config/ShmImage.h"
#include "runtime/config/ZqConfig.h"

namespace {

ShmImage::Buffers buffersOf(const uint8_t *data, size_t size) {
    ShmImage::Buffers buffers(ShmImage::kBufferCount);
    size_t at = 0;
    for (int i = 0; i < ShmImage::kBufferCount; ++i) {
        size_t length = size - at;
        if (i + 1 < ShmImage::kBufferCount && size - at >= 4) {
            uint32_t n = (uint32_t{data[at]} << 24) | (uint32_t{data[at + 1]} << 16) |
                         (uint32_t{data[at + 2]} << 8) | data[at + 3];
            at += 4;
            length = std::min<size_t>(n, size - at);
        }
        buffers[i].assign(data + at, data + at + length);
        at += length;
    }
    return buffers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quietLog();
    if (size == 0) return 0;
    std::vector<char> image;
    if (data[0] & 1)
        image = ShmImage::layout(buffersOf(data + 1, size - 1), 7, std::time(nullptr));
    else
        image.assign(data + 1, data + size);
    ShmImage::Buffers buffers;
    uint64_t stamp = 0;
    string why;
    if (!ShmImage::split(image, buffers, stamp, why)) return 0;
    auto *config = new ZqConfig;
    ShmImage::decode(*config, buffers, why);
    config->deallocate();
    return 0;
}
