// The records zqrstatus prints, filled from the machine and region objects
// the resource manager returns: a short record per machine for the tables,
// a long record for -l, an adapter record for -a, a region record for -d,
// and the machine and architecture summaries of the short and -f tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class ZqCluster;
class ZqMachine;
class ZqRegion;

// Set while the records are made; read by the resource listing's notes.
extern int resources_from_startd;
extern int resource_generated;

struct MACH_STATUS_SHORT {
    std::string name;
    int schedd_avail = 0;
    int startd_avail = 0;
    std::string schedd_state;
    int inq = 0;
    int act = 0;
    std::string startd_state;
    double load_avg = 0;
    int idle = 0;
    std::string arch;
    std::string opsys;
    int64_t virt_mem = 0;
    int64_t real_mem = 0;
    int64_t exe_disk = 0;
    int cpus = 0;
    int custom_metric = 0;
    std::string resources;
    std::string caller_text;
    std::string mcms;
};

struct MACH_STATUS_LONG {
    std::string name;
    int schedd_avail = 0, startd_avail = 0;
    std::string state, opsys, arch, machine;
    std::string start, suspend, cont, vacate, kill;
    std::string machine_mode;
    int64_t virtual_memory = 0;
    int entered_current_state = 0;
    int64_t disk = 0;
    int keyboard_idle = 0;
    int64_t tmp = 0;
    double load_avg = 0;
    int64_t free_real_memory = 0;
    int64_t pages_freed = 0, pages_scanned = 0, pages_paged_in = 0, pages_paged_out = 0;
    int64_t large_page_size = 0, large_page_count = 0, large_page_free = 0;
    int64_t total_memory = 0;
    std::string classes, pool, connectivity, adapter, feature, resources, mcms, rset;
    int64_t memory = 0;
    int max_starters = 0, max_dstg_starters = 0, prestarted_starters = 0;
    int config_time_stamp = 0;
    int cpus = 0;
    double speed = 0;
    std::string subnet;
    double master_mach_priority = 0;
    int custom_metric = 0;
    int running = 0, pending = 0, starting = 0, idle = 0, unexpanded = 0, held = 0,
        removed = 0, removed_pending = 0, completed = 0, total_jobs = 0;
    std::string schedd_state;
    int time_stamp = 0;
    std::string running_steps;
    std::string caller_text;
    std::string smt;
    int hb_interval = 0, hb_retries = 0;
    std::string region;
};

struct ADAPTER_STATUS_LONG {
    std::string name;
    std::string adapters;
};

struct REGION_STATUS {
    std::string name;
    std::string active_regmgr;
};

struct MACH_STATUS_SUMMARY {
    std::string name;
    // The machine answers to these names too.
    std::vector<std::string> aliases;
    int submit_only = 0;
    int seen = 0;
    int schedd_avail = 0, startd_avail = 0, inq = 0;
};

struct ARCH_OPSYS_SUMMARY {
    std::string key;
    int machines = 0, jobs = 0, tasks = 0;
};

void CreateMachStatusShort(ZqMachine *m, MACH_STATUS_SHORT *rec, const char *caller, int wOption);
void CreateMachStatusLong(ZqMachine *m, MACH_STATUS_LONG *rec, const char *caller,
                          ZqCluster *cluster, ZqRegion *region);
void CreateAdapterStatusLong(ZqMachine *m, ADAPTER_STATUS_LONG *rec);
void MachineConnectivityInfo(ZqMachine *m, std::string &out);
// The machines of the cluster's configuration, in its order.
std::vector<MACH_STATUS_SUMMARY> CreateMachStatusSummary(ZqCluster *cluster);
// Marks the record's machine seen, or adds its name to extra.
void UpdateMachStatusSummary(const MACH_STATUS_SHORT &rec, std::vector<MACH_STATUS_SUMMARY> &summary,
                             std::vector<std::string> &extra);
// Counts the machine; entry 0 of the summary is always "Unknown Arch".
int AppendToArchOpsysSummary(ZqMachine *m, std::vector<ARCH_OPSYS_SUMMARY> &summary);
int isMachineHasIBswitchAdapters(ZqMachine *m);
int MachineHasAggregateAdapter(ZqMachine *m);
const char *ShortenState(const char *state);
// The machine order of the tables for qsort: architecture, operating
// system, name, each compared only when both records have it.
int Name_Comp(const void *a, const void *b);
// The job-queue daemon state text of its code.
const char *ScheddStateText(int code);
