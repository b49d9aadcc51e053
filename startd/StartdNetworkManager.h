// StartdNetworkManager: this machine's adapters for the network tables of
// parallel steps (made from the machine's adapter stanzas at the first
// use, so that the windows they hand out live as long as the daemon), and
// the filling of a step's local tables with the windows its tasks get.
#pragma once

#include <mutex>
#include <vector>

#include "runtime/model/ZqSwitchAdapter.h"

class StartdStep;
class ZqNetworkUsage;
class ZqSwitchTable;

class StartdNetworkManager {
  public:
    static StartdNetworkManager &instance();
    // Where the adapters record the tables they loaded.
    static string recordDirectory(const string &executeDir) { return executeDir + "/switch_tables"; }

    // The machine's adapters, made on the first call.
    ZqMachineAdapters &adapters();
    // Gives the adapters from stanzas, recording loaded tables in dir
    // (the execute directory's "switch_tables" unless a test says).
    void useAdapters(const std::vector<ZqAdapter *> &stanzas, const string &dir);

    // One row per task instance of the step in every table of tables, the
    // window from the adapter the usage's kind names. The caller holds
    // the managed semaphore for write. False when an adapter has no
    // window left.
    bool buildLocalPartialNetworkTables(StartdStep *step, ZqNetworkUsage *usage,
                                        std::vector<ZqSwitchTable *> &tables);
    void clearPreemptedResources();

    // The first adapter of the machine's order that is no switch adapter
    // and whose name begins with prefix ("eth", "ml"), or null.
    ZqSwitchAdapter *firstNamed(const char *prefix);

  private:
    std::once_flag made_;
    ZqMachineAdapters adapters_;
};
