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

// Mode-1 reads a sender shaped against the name index, into a list that
// holds as many elements as the read brings: each element read renames the
// one it names. "One name": every local element has the same name, and the
// read renames them one after the other away from it. "Onto one name": the
// elements have their own names, and the read, from the list's end to its
// head, gives each the same new one.
// The time per item stays flat as the list grows.
void BM_DecodeRenaming(benchmark::State &state) {
    registerTestContexts();
    const int items = static_cast<int>(state.range(0));
    const bool ontoOne = state.range(1) != 0;
    auto localName = [&](int i) { return ontoOne ? string::format("item-%06d", i) : string("same"); };
    auto newName = [&](int i) { return ontoOne ? string("same") : string::format("new-%06d", i); };
    std::vector<char> bytes = writeRecord([&](ZqStream &s) {
        for (int flag : {1, 1, 1}) ListRouting::writeInt(s, flag);  // look-up, owning, mode 1
        for (int n = 0; n < items; ++n) {
            const int i = ontoOne ? items - 1 - n : n;
            ListRouting::writeStringElement(s, localName(i).c_str());
            ListRouting::writeInt(s, TEST_TYPE_ITEM);
            TestItem e(newName(i), i);
            if (!e.routeFastPath(s)) return 0;
        }
        return ListRouting::writeStringElement(s, ENDOFCONTEXTLIST);
    });
    for (auto _ : state) {
        state.PauseTiming();
        auto *list = new ItemList;
        for (int i = 0; i < items; ++i) {
            ItemList::cursor_t c = nullptr;
            list->insert_last(new TestItem(localName(i), i), c);
        }
        state.ResumeTiming();
        int rc = readRecord(bytes, [&](ZqStream &s) { return list->routeFastPath(s); });
        state.PauseTiming();
        if (rc != 1 || list->elements.count() != items) state.SkipWithError("decode failed");
        delete list;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * items);
    state.SetLabel(ontoOne ? "onto one name" : "one name");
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
BENCHMARK(BM_DecodeRenaming)
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memcpy)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
