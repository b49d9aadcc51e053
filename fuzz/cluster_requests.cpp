// The requests between clusters as the job-queue daemon reads them after
// their header: the five texts of RemoteMailCmd and ForwardMailCmd, and
// the return data record of RemoteReturnCmd, each from one record.
#include "fuzz/FuzzSupport.h"
#include "runtime/model/ReturnData.h"
#include "runtime/stream/ZqStream.h"

namespace {
bool setUp() {
    fuzz::quietLog();
    return true;
}

std::unique_ptr<NetRecordStream> recordOf(const uint8_t *data, size_t size) {
    auto in = NetRecordStream::overMemory(std::vector<char>(data, data + size));
    in->decode();
    return in;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = setUp();
    (void)ready;
    if (auto in = recordOf(data, size); in->skiprecord()) {
        string text;
        for (int i = 0; i < 5; ++i) in->route(text);
    }
    if (auto in = recordOf(data, size); in->skiprecord()) {
        auto *record = new ReturnData;
        record->get_ref("fuzz cluster requests");
        record->routeFastPath(*in);
        record->rel_ref("fuzz cluster requests");
    }
    return 0;
}
