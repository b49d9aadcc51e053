// The element and context readers and every model object behind them (job,
// step, machine, status, ...): an element read from a record in the
// element form into a new element of the type the stream names or into a
// given one, or a model object read in its untagged form, in the route
// contexts of the transactions and files that carry them and from peers of
// every version class. Built twice: with the runtime's model classes and
// with those the job-queue daemon installs.
#include <fuzzer/FuzzedDataProvider.h>

#include <optional>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "runtime/model/Context.h"
#include "runtime/model/RouteContexts.h"
#include "runtime/model/Types.h"
#include "testing/TestContexts.h"
#include "testing/WireCheck.h"
#ifdef FUZZ_SCHEDD_MODEL
#include "schedd/ScheddModel.h"
#endif

namespace {

constexpr uint32_t kContexts[] = {
    0,
    RouteContext::JOB_QUEUE,
    RouteContext::HISTORY,
    RouteContext::QUERY,
    RouteContext::QUERY_ANSWER_FROM_RESMGR,
    RouteContext::SCHEDD_QUERY_ANSWER_FROM_RESMGR,
    RouteContext::SEND_ALL_JOBS,
    RouteContext::LOCAL_START,
    RouteContext::CREDENTIALS_TO_STARTER,
    RouteContext::JOB_TO_STARTER,
    RouteContext::LOCAL_RESOURCES_FROM_CM,
    RouteContext::STARTD_INFO_TO_CM,
    RouteContext::STARTD_INFO_TO_RESMGR,
    0x82000022,  // a job arriving from a submit client
};

constexpr int kTypes[] = {6,  14, 17, 27, 28, 29, 30, 43, 44,  45,  46,  47,  48,  50, 52,
                          53, 54, 55, 56, 57, 72, 76, 83, 84, 100, 149, 150, 151, 186, 901,
                          902, 903, 904, 905, 86, 87, 88};

bool setUp() {
    fuzz::quietLog();
    registerTestContexts();
#ifdef FUZZ_SCHEDD_MODEL
    installScheddModel();
#endif
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = setUp();
    (void)ready;
    FuzzedDataProvider in(data, size);
    uint8_t how = in.ConsumeIntegral<uint8_t>();
    uint8_t context = in.ConsumeIntegral<uint8_t>();
    uint8_t type = in.ConsumeIntegral<uint8_t>();
    auto stream = NetRecordStream::overMemory(in.ConsumeRemainingBytes<char>());
    stream->decode();
    stream->routeContext = kContexts[context % std::size(kContexts)];
    static const int versions[] = {0, 50, 150, 210};
    std::optional<ScopedPeer> peer;
    if (versions[how & 3]) peer.emplace(versions[how & 3]);
    if (!stream->skiprecord()) return 0;
    int code = kTypes[type % std::size(kTypes)];
    switch ((how >> 2) % 3) {
        case 0: {
            Element *e = nullptr;
            if (Element::route_decode(*stream, e) && e) e->deallocate();
            break;
        }
        case 1: {
            Context *c = Context::allocate_context(code);
            if (!c) break;
            Element *e = c;
            Element::route_decode(*stream, e);
            c->deallocate();
            break;
        }
        case 2: {
            Context *c = Context::allocate_context(code);
            if (!c) break;
            c->routeFastPath(*stream);
            c->deallocate();
            break;
        }
    }
    return 0;
}
