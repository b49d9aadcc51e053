// Encoding and decoding a context list of 10,000 small contexts through a
// memory record stream, in the tagged and the untagged form, beside a plain
// memcpy of the same bytes for scale.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/ContextList.h"
#include "testing/TestContexts.h"
#include "testing/WireCheck.h"

namespace {

constexpr int kElements = 10000;

using ItemList = ContextList<TestItem>;

void fill(ItemList &list) {
    for (int i = 0; i < kElements; ++i) {
        auto *e = new TestItem(string::format("item-%05d", i), i);
        e->note = "small";
        e->size = i * 4096LL;
        ItemList::cursor_t c = nullptr;
        list.insert_last(e, c);
    }
}

int routeIn(ItemList &list, bool tagged, ZqStream &s) {
    return tagged ? list.route(s) : list.routeFastPath(s);
}

std::vector<char> encoded(bool tagged, int mode = 1) {
    ItemList list;
    fill(list);
    return writeRecord([&](ZqStream &s) {
        s.updateMode = mode;
        return routeIn(list, tagged, s);
    });
}

void BM_Encode(benchmark::State &state) {
    registerTestContexts();
    bool tagged = state.range(0) != 0;
    ItemList list;
    fill(list);
    size_t bytes = 0;
    // The record goes into one buffer for all rounds, as a connection's
    // send buffer stays: a fresh one each round would time its page faults.
    std::vector<char> out;
    for (auto _ : state) {
        out = writeRecordInto(std::move(out), [&](ZqStream &s) { return routeIn(list, tagged, s); });
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetLabel(tagged ? "tagged" : "untagged");
}

// Reading into an empty list: every element is created and linked. In mode
// 0 nothing is matched; in mode 1 each received key is first looked up
// among the elements linked so far (by name: the items match by name).
void BM_Decode(benchmark::State &state) {
    registerTestContexts();
    bool tagged = state.range(0) != 0;
    int mode = static_cast<int>(state.range(1));
    std::vector<char> bytes = encoded(tagged, mode);
    for (auto _ : state) {
        ItemList list;
        int rc = readRecord(bytes, [&](ZqStream &s) { return routeIn(list, tagged, s); });
        if (rc != 1 || list.elements.count() != kElements) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(list.elements.firstLink());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    state.SetLabel(std::string(tagged ? "tagged" : "untagged") + ", mode " + std::to_string(mode));
}

void BM_Memcpy(benchmark::State &state) {
    registerTestContexts();
    std::vector<char> bytes = encoded(state.range(0) != 0);
    std::vector<char> copy(bytes.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    state.SetLabel(state.range(0) ? "tagged bytes" : "untagged bytes");
}

BENCHMARK(BM_Encode)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Args({1, 0})->Args({0, 0})->Args({1, 1})->Args({0, 1})->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_Memcpy)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
