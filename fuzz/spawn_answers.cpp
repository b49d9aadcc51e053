// A spawner's reading of the starter's answers: the bytes are what came on
// the connection, read record after record as the spawn exchange reads
// them.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "fuzz/FuzzSupport.h"
#include "runtime/client/SpawnRecords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quietLog();
    const int fd = memfd_create("spawn_answers", MFD_CLOEXEC);
    if (fd < 0) abort();
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) abort();
    lseek(fd, 0, SEEK_SET);
    int value = 0;
    while (SpawnRecords::readIntRecord(fd, value)) {
    }
    close(fd);
    return 0;
}
