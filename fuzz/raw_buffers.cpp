// The raw configuration as a parent reads it from the loader (and as the
// loader reads what a configuration service sends): a record with the
// buffer count, a record with the eight buffers, then the buffers decoded
// into an empty configuration and the two string containers. The input is
// the bytes on the descriptor.
#include <sys/mman.h>
#include <unistd.h>

#include "configurator/RawBuffers.h"
#include "fuzz/FuzzSupport.h"
#include "runtime/config/ZqConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quietLog();
    int fd = memfd_create("raw_buffers", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (size && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    lseek(fd, 0, SEEK_SET);
    ShmImage::Buffers buffers;
    string why;
    const bool received = RawBuffers::receiveFromChild(fd, buffers, why);
    close(fd);
    if (!received) return 0;
    auto *config = new ZqConfig;
    ConfigStringContainer plain, expandable;
    RawBuffers::read(*config, buffers, plain, expandable, why);
    config->deallocate();
    return 0;
}
