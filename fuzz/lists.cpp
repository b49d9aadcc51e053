// The routable lists of lib/ read from a record: the context list and the
// attributed list (and set) in the tagged and untagged forms, as read from
// peers of every version class, into empty receivers and into receivers
// that already hold entries, with the stream's update mode and shared
// objects that can or cannot be allocated. The golden files are the seeds
// (the last two bytes choose the case).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "lib/AttributedList.h"
#include "testing/SampleLists.h"
#include "testing/WireCheck.h"

namespace {

using ClusterList = AttributedList<TestCluster, TestScaleAttribute>;
using MachineSet = AttributedSet<TestMachine, TestStatus>;

struct Receivers {
    SampleLists sample;
    ClusterList clusters;
    MachineSet machines;
};

bool setUp() {
    fuzz::quietLog();
    registerTestContexts();
    registerSampleMachines();
    TestCluster::registry().add("c1");
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = setUp();
    (void)ready;
    static const int baseline = TestRecord::liveCount();
    FuzzedDataProvider in(data, size);
    // Chosen by the last bytes, so that a golden file followed by them is a seed.
    uint8_t which = in.ConsumeIntegral<uint8_t>();
    uint8_t how = in.ConsumeIntegral<uint8_t>();
    std::vector<char> record = in.ConsumeRemainingBytes<char>();

    static const int versions[] = {0, 50, 150, 210};
    int version = versions[how & 3];
    bool untagged = how & 4;
    bool filled = how & 8;
    TestMachine::refuseAllocate(how & 16);
    {
        Receivers r;
        if (filled) fillReceiverSample(r.sample);
        auto stream = NetRecordStream::overMemory(record);
        stream->decode();
        stream->updateMode = (how >> 5) % 3;
        std::optional<ScopedPeer> peer;
        if (version) peer.emplace(version);
        if (stream->skiprecord()) {
            Context *list = nullptr;
            switch (which % 6) {
                case 0: r.sample.numbers.route(*stream); break;
                case 1: r.sample.words.route(*stream); break;
                case 2: list = &r.sample.items; break;
                case 3: list = &r.sample.machines; break;
                case 4: list = &r.clusters; break;
                case 5: list = &r.machines; break;
            }
            if (list) untagged ? list->routeFastPath(*stream) : list->route(*stream);
        }
    }
    TestMachine::refuseAllocate(false);
    TestMachine::registry().clear();
    registerSampleMachines();
    // Every record a reader made must be gone with the lists that held it.
    if (TestRecord::liveCount() != baseline) std::abort();
    return 0;
}
