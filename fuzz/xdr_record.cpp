// The XDR record reader: values read one by one in an order the input
// chooses, with record boundaries skipped in between, over memory and over
// a descriptor (a memory file) with a small or the usual buffer.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "runtime/stream/ZqStream.h"

namespace {

// Plays ops against the stream, one read per byte, until the ops or the records run out. The
// values read are dropped, as only the reader's behaviour matters.
void readValues(ZqStream &s, const std::vector<uint8_t> &ops) {
    s.decode();
    if (!s.skiprecord()) return;
    for (uint8_t op : ops) {
        int i = 0;
        unsigned u = 0;
        int64_t h = 0;
        double d = 0;
        bool b = false;
        long l = 0;
        string text;
        std::vector<char> bytes;
        int ok = 1;
        // An op of 16 gives 16 % 9 = 7, a read of raw bytes.
        switch (op % 9) {
            case 0: ok = s.skiprecord(); break;
            case 1: ok = s.route(i); break;
            case 2: ok = s.route(u); break;
            case 3: ok = s.route(h); break;
            case 4: ok = s.route(d); break;
            case 5: ok = s.route(b); break;
            case 6: ok = s.route(text); break;
            case 7: ok = s.routeBytes(bytes); break;
            case 8: ok = s.route32(l); break;
        }
        // A failed read does not end the run: reading resumes at the next record, and stops only
        // when there is none.
        if (!ok && !s.skiprecord()) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quietLog();
    FuzzedDataProvider in(data, size);
    bool overDescriptor = in.ConsumeBool();
    unsigned bufferSize = in.ConsumeBool() ? 4096 : 100;
    // Both flags and this count come off the end of the input, one byte each, while the ops come
    // off the front. What lies between is the stream.
    std::vector<uint8_t> ops = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 48));
    std::vector<char> stream = in.ConsumeRemainingBytes<char>();
    if (!overDescriptor) {
        auto s = NetRecordStream::overMemory(stream);
        readValues(*s, ops);
        return 0;
    }
    int fd = memfd_create("xdr-record", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    if (!stream.empty() &&
        write(fd, stream.data(), stream.size()) != static_cast<ssize_t>(stream.size()))
        std::abort();
    // Writing left the offset at the end, where the reader would find no data.
    lseek(fd, 0, SEEK_SET);
    {
        // The inner scope destroys the stream before its descriptor is closed.
        auto s = NetRecordStream::overDescriptor(fd, bufferSize);
        readValues(*s, ops);
    }
    close(fd);
    return 0;
}
