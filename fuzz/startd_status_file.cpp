// The execution daemon's reading of a step's status file after a restart:
// the bytes found on disk (as written, sealed, when the first byte's bit 0
// is set, or raw) become a step through the same rebuild the daemon runs.
#include <cstdlib>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "runtime/model/Job.h"
#include "runtime/model/Machine.h"
#include "runtime/store/SealedFile.h"
#include "runtime/store/StatusFile.h"
#include "startd/StartdStep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quietLog();
    static const string dir = fuzz::scratchDir().c_str();
    static const string host = "node1.example.com";
    static ZqMachine *local = Machine::add_machine(host);
    (void)local;
    if (size < 1) return 0;
    std::vector<char> content(data + 1, data + size);
    const string path = StatusFile::fileName(dir, "node1.example.com.12.0");
    if (data[0] & 1) {
        if (SealedFile::write(path, content, 0600) != SealedFile::Result::Ok) std::abort();
    } else {
        fuzz::writeFile(path.c_str(), content);
    }
    auto *step = new StartdStep(StartdStep::SF_RECONSTRUCTED);
    step->reconstructFor(path, dir, host);
    if (step->job())
        StartdStep::rel_ref(step, "int StartdStep::reconstruct(const string&, const string&)");
    else
        step->deallocate();
    return 0;
}
