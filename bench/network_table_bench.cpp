// Network tables: the merge of a 64-host step's 1,024 task rows into its
// complete table, as each node's partial tables of 16 rows arrive (the
// goal: the whole merge within 1 ms), and the same rows merged as one
// partial table.
#include <benchmark/benchmark.h>

#include <vector>

#include "runtime/model/ZqSwitchTable.h"

namespace {
constexpr int kTasks = 1024;
constexpr int kHosts = 64;

ZqSwitchTable *partial(int host, int perHost) {
    auto *t = new ZqSwitchTable();
    t->get_ref("bench");
    for (int i = 0; i < perHost; ++i) {
        ZqSwitchTable::Row r;
        r.taskId = host * perHost + i;
        r.windowId = i;
        r.adapterId = host;
        t->appendRow(r);
    }
    return t;
}

// range(0): the pieces the rows arrive in.
void BM_MergeCompleteTable(benchmark::State &state) {
    const int pieces = static_cast<int>(state.range(0));
    std::vector<ZqSwitchTable *> parts;
    for (int h = 0; h < pieces; ++h) parts.push_back(partial(h, kTasks / pieces));
    for (auto _ : state) {
        auto *complete = new ZqSwitchTable();
        complete->get_ref("bench");
        complete->initTable(kTasks);
        for (ZqSwitchTable *p : parts) complete->add(*p);
        if (complete->tasksUpdated() != kTasks) state.SkipWithError("rows lost");
        complete->rel_ref("bench");
    }
    for (ZqSwitchTable *p : parts) p->rel_ref("bench");
    state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_MergeCompleteTable)->Arg(kHosts)->Arg(1)->Unit(benchmark::kMicrosecond);
}  // namespace

BENCHMARK_MAIN();
