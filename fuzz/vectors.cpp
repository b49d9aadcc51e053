// The arrays of lib/ read from a record: numbers, texts, nested arrays and
// arrays of elements (which the reader then owns).
#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

#include "fuzz/FuzzSupport.h"
#include "lib/Vector.h"
#include "runtime/model/Status.h"
#include "testing/TestContexts.h"

namespace {

template <class V>
void read(ZqStream &s) {
    V v;
    v.route(s);
    // Indexing yields a reference, so it is stripped before the pointer test. The result of
    // route() is ignored on purpose: elements from a read that broke off halfway must be released
    // too.
    if constexpr (std::is_pointer_v<std::remove_reference_t<decltype(v[0])>>) {
        for (int i = 0; i < v.size(); ++i)
            if (v[i]) v[i]->deallocate();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quietLog();
    static const bool registered = (registerTestContexts(), true);
    (void)registered;
    FuzzedDataProvider in(data, size);
    uint8_t which = in.ConsumeIntegral<uint8_t>();
    // The provider takes integers from the end of the input, so the selector is the last byte and
    // the record starts at the first.
    auto stream = NetRecordStream::overMemory(in.ConsumeRemainingBytes<char>());
    stream->decode();
    if (!stream->skiprecord()) return 0;
    // A selector byte of 9 gives 9 % 7 = 2, the array of unsigned int.
    switch (which % 7) {
        case 0: read<Vector<int>>(*stream); break;
        case 1: read<Vector<string>>(*stream); break;
        case 2: read<Vector<unsigned int>>(*stream); break;
        case 3: read<Vector<Vector<int>>>(*stream); break;
        case 4: read<Vector<Vector<string>>>(*stream); break;
        case 5: read<Vector<Element *>>(*stream); break;
        case 6: read<Vector<Status *>>(*stream); break;
    }
    return 0;
}
