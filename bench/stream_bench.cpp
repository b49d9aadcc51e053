// Decoding long texts and counted bytes from a record stream in memory:
// the reader grows its buffer as the bytes arrive, in bounded chunks.
#include <benchmark/benchmark.h>

#include <vector>

#include "runtime/stream/ZqStream.h"

namespace {
// The whole record is built in memory, with bytes choosing counted bytes over text. A failed
// encoding gives an empty vector.
std::vector<char> encoded(size_t n, bool bytes) {
    auto writer = NetRecordStream::overMemory();
    writer->encode();
    std::vector<char> data(n, 'x');
    // The cast holds for the registered sizes: the largest, 16 << 20, is 16777216.
    string text(data.data(), static_cast<int>(n));
    bool ok = bytes ? writer->routeBytes(data) : writer->route(text);
    if (!ok || !writer->endofrecord(1)) return {};
    return writer->buffer();
}

void decode(benchmark::State &state, bool bytes) {
    const size_t n = static_cast<size_t>(state.range(0));
    // Encoded once, outside the loop, so that the timing covers the reader's side only.
    std::vector<char> wire = encoded(n, bytes);
    auto reader = NetRecordStream::overMemory();
    reader->decode();
    for (auto _ : state) {
        // Each pass decodes the same record again, so the input is set anew; this call is timed
        // too.
        reader->setInput(wire);
        reader->decode();
        bool ok = reader->skiprecord();
        if (bytes) {
            // A new, empty target each pass keeps storage from an earlier pass from being reused.
            std::vector<char> out;
            ok = ok && reader->routeBytes(out);
            benchmark::DoNotOptimize(out.data());
        } else {
            string out;
            ok = ok && reader->route(out);
            benchmark::DoNotOptimize(out.c_str());
        }
        if (!ok) state.SkipWithError("decode failed");
    }
    // Counts the n payload bytes per pass, without the record's framing.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void BM_DecodeText(benchmark::State &state) {
    decode(state, false);
}
void BM_DecodeBytes(benchmark::State &state) {
    decode(state, true);
}
}  // namespace

BENCHMARK(BM_DecodeText)->Arg(1 << 10)->Arg(1 << 20)->Arg(16 << 20);
BENCHMARK(BM_DecodeBytes)->Arg(1 << 10)->Arg(1 << 20)->Arg(16 << 20);
BENCHMARK_MAIN();
