/*
 * Copies what the resource manager's machine objects and the configuration in force hold into
 * plain records for printing. The short and long builders take text, clamp figures and flatten
 * lists of adapters, resources and steps into single strings, dropping repeated texts on the way.
 * The configuration summary is a separate path: CreateMachStatusSummary lists the configured
 * machines first, then UpdateMachStatusSummary is called with each finished short record to mark
 * its machine as seen. AppendToArchOpsysSummary keeps its own tally, taken straight from the
 * machine object. The caller owns every record and vector.
 */
#include "commands/zqrstatus/MachStatusRecords.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "lib/UiList.h"
#include "runtime/config/ConfigTypes.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/config/ZqMachineStanza.h"
#include "runtime/config/ZqRegion.h"
#include "runtime/config/ZqRunpolicy.h"
#include "runtime/model/Machine.h"
#include "runtime/model/ZqMachine.h"

int resources_from_startd = 0;
int resource_generated = 0;

namespace {
constexpr const char *kLabel = "zqrstatus";
constexpr int kIdleCap = 9999;
// The largest 32-bit signed value, so std::min against it leaves a class's own figure unchanged.
constexpr int kNoLimit = 2147483647;
// Three question marks in parentheses, spelt so no trigraph is read.
constexpr char kUnknownState[] = {'(', '?', '?', '?', ')', '\0'};

// The machine's stanza in the configuration in force, with a reference;
// null when it has none.
ZqMachineStanza *stanzaOf(ZqMachine *m) {
    // With no configuration in force the result is null too. A non-null result must be given back
    // with rel_ref, as CreateMachStatusLong does.
    ZqConfig *config = ZqConfig::current();
    return config ? config->findMachine(m->name()) : nullptr;
}

// Walks the machine's adapters with a cursor that starts at null. The visitor's return value is
// ignored, so a return inside it only skips to the next adapter and cannot end the walk.
template <class F>
void forEachAdapter(ZqMachine *m, F &&visit) {
    UiList<ZqAdapter>::cursor_t at = nullptr;
    for (ZqAdapter *a = m->adapters().next(at); a; a = m->adapters().next(at)) visit(a);
}

// An adapter as the listings show it: its interface name, then its
// network type and address where it has them.
std::string adapterText(ZqAdapter *a) {
    // The parentheses and the comma are written even when a part is empty: an adapter en0 with
    // neither type nor address gives "en0(,)".
    std::string text = a->adapterName().c_str();
    text += "(";
    text += a->networkType().c_str();
    text += ",";
    text += a->interfaceAddress().c_str();
    text += ")";
    return text;
}

// The consumable resources, each text once, joined with single blanks.
std::string resourceText(ZqMachine *m) {
    std::vector<std::string> texts;
    // Asked once before the loop, as it walks the whole adapter list. On a machine with InfiniBand
    // adapters the RDMA resource is left out of the text, whatever its letter case.
    const bool ib = isMachineHasIBswitchAdapters(m);
    UiList<ZqResource>::cursor_t at = nullptr;
    for (ZqResource *r = m->resources().next(at); r; r = m->resources().next(at)) {
        if (ib && strcasecmp(r->name.c_str(), "RDMA") == 0) continue;
        std::string text = string::format("%s(%lld,%lld)", r->name.c_str(),
                                          static_cast<long long>(r->current),
                                          static_cast<long long>(r->initial))
                               .c_str();
        // The whole text is compared, not just the name, so one resource listed twice with
        // different amounts stays as two entries.
        if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(text);
    }
    std::string joined;
    for (const std::string &t : texts) joined += (joined.empty() ? "" : " ") + t;
    return joined;
}

// Keeps the idle figure to four digits: 12000 becomes 9999, while 300 passes unchanged.
int capIdle(int idle) { return std::min(idle, kIdleCap); }
double nonNegative(double v) { return v < 0 ? 0 : v; }
}  // namespace

// Codes 5 and 6 have no text of their own and fall to "Unknown". Code 7 is also the value the
// record builders test for schedd_avail, so the text and that flag must stay in step. The result
// points to a literal and must not be freed.
const char *ScheddStateText(int code) {
    switch (code) {
    case 0: return "Avail";
    case 1: return "Drained";
    case 2: return "Draining";
    case 3: return "Flushed";
    case 4: return "Flushing";
    case 7: return "Down";
    default: return "Unknown";
    }
}

// Overwrites a record the caller provides. Availability is decided by exclusion: any job-queue
// code but 7, and any startd state but the exact text "Down", counts as available, even an empty
// state. A nonzero wOption leaves the resources empty and saves building their text.
void CreateMachStatusShort(ZqMachine *m, MACH_STATUS_SHORT *rec, const char *caller, int wOption) {
    rec->name = m->name().c_str();
    rec->schedd_avail = m->schedd_state() != 7 ? 1 : 0;
    rec->startd_avail = m->startd_state() == "Down" ? 0 : 1;
    rec->schedd_state = ScheddStateText(m->schedd_state());
    // The resource manager's machine record carries no job counts.
    rec->inq = 0;
    rec->act = 0;
    rec->startd_state = m->startd_state().c_str();
    rec->load_avg = nonNegative(m->load_average());
    rec->idle = capIdle(m->keyboard_idle());
    rec->arch = m->architecture().c_str();
    rec->opsys = m->opsys().c_str();
    rec->virt_mem = m->get_swap_space();
    rec->real_mem = m->get_real_memory();
    rec->exe_disk = m->disk();
    rec->cpus = m->get_cpus();
    rec->custom_metric = m->custom_metric();
    rec->resources = wOption ? std::string() : resourceText(m);
    rec->caller_text = caller ? caller : "";
    rec->mcms.clear();
}

// Builds "network:connected" pairs separated by commas, one per switch network in order of first
// appearance. Adapters on networks 5, 5 and 7 give "5:0,7:0". A null machine leaves out as it was,
// while a machine without switch adapters empties it.
void MachineConnectivityInfo(ZqMachine *m, std::string &out) {
    if (!m) return;
    struct Conn {
        unsigned long long network;
        int connected;
    };
    std::vector<ZqAdapter *> switches;
    // When the machine has an aggregate adapter, that adapter is kept out of the list even if it
    // is also a kind of switch adapter, so only the other switch adapters supply networks.
    const bool aggregate = MachineHasAggregateAdapter(m);
    forEachAdapter(m, [&](ZqAdapter *a) {
        if (aggregate ? a->isKindOf(ConfigType::SWITCH_ADAPTER) &&
                            !a->isKindOf(ConfigType::AGGREGATE_ADAPTER)
                      : a->isKindOf(ConfigType::SWITCH_ADAPTER))
            switches.push_back(a);
    });
    std::vector<Conn> conns;
    for (ZqAdapter *a : switches) {
        // The model keeps no connection states: no adapter reports one.
        const Conn c{static_cast<unsigned long long>(a->networkId()), 0};
        auto same = std::find_if(conns.begin(), conns.end(),
                                 [&](const Conn &k) { return k.network == c.network; });
        if (same == conns.end())
            conns.push_back(c);
        else if (c.connected)
            same->connected = 1;
    }
    out.clear();
    for (const Conn &c : conns) {
        if (!out.empty()) out += ",";
        out += string::format("%llu:%d", c.network, c.connected).c_str();
    }
}

// The record is reset first, so fields not filled here keep their defaults and nothing survives
// from an earlier machine. The limits, classes and region name come from the configuration stanza
// and stay at zero or empty without one; the heartbeat figures need a non-null region.
void CreateMachStatusLong(ZqMachine *m, MACH_STATUS_LONG *rec, const char *caller, ZqCluster *,
                          ZqRegion *region) {
    *rec = MACH_STATUS_LONG();
    rec->name = m->name().c_str();
    rec->schedd_avail = m->schedd_state() != 7 ? 1 : 0;
    rec->startd_avail = m->startd_state() == "Down" ? 0 : 1;
    rec->state = m->startd_state().c_str();
    rec->opsys = m->opsys().c_str();
    rec->arch = m->architecture().c_str();
    rec->machine = rec->name;
    rec->virtual_memory = m->get_swap_space();
    rec->entered_current_state = m->startd_enteredstate();
    rec->disk = m->disk();
    rec->keyboard_idle = capIdle(m->keyboard_idle());
    rec->tmp = m->tmp();
    rec->load_avg = nonNegative(m->load_average());
    rec->free_real_memory = m->free_real_memory();
    rec->pages_freed = m->pages_freed();
    rec->pages_scanned = m->pages_scanned();
    rec->pages_paged_in = m->pages_paged_in();
    rec->pages_paged_out = m->pages_paged_out();
    rec->large_page_size = m->large_page_size();
    rec->large_page_count = m->large_page_count();
    rec->large_page_free = m->large_page_free();
    rec->total_memory = m->get_total_real_memory();
    rec->memory = m->get_real_memory();
    rec->cpus = m->get_cpus();
    rec->speed = m->machine_speed();
    rec->subnet = m->subnet().c_str();
    rec->custom_metric = m->custom_metric();
    rec->schedd_state = ScheddStateText(m->schedd_state());
    // The configuration time is reported only while the startd counts as available; otherwise it
    // is 0. This needs startd_avail to be set already.
    rec->config_time_stamp = rec->startd_avail ? m->startd_configtime() : 0;
    rec->caller_text = caller ? caller : "";
    rec->smt = "Not Supported";
    rec->rset = "RSET_NONE";
    for (const string &f : m->feature_list()) rec->feature += std::string(f.c_str()) + " ";
    rec->resources = resourceText(m);
    MachineConnectivityInfo(m, rec->connectivity);

    std::vector<std::string> adapters;
    forEachAdapter(m, [&](ZqAdapter *a) {
        const std::string t = adapterText(a);
        if (std::find(adapters.begin(), adapters.end(), t) == adapters.end()) adapters.push_back(t);
    });
    // The first adapter follows directly; each later one starts a new line behind 22 blanks, so
    // the field holds its own layout.
    for (size_t i = 0; i < adapters.size(); ++i)
        rec->adapter += (i ? "\n" + std::string(22, ' ') : "") + adapters[i];

    std::vector<std::string> steps;
    for (int i = 0; i < m->step_list().size(); ++i) {
        const std::string s = m->step_list()[i].c_str();
        if (std::find(steps.begin(), steps.end(), s) == steps.end()) steps.push_back(s);
    }
    for (const std::string &s : steps) rec->running_steps += (rec->running_steps.empty() ? "" : " ") + s;

    if (ZqMachineStanza *stanza = stanzaOf(m)) {
        rec->max_starters = stanza->maxStarters();
        // A negative data-staging limit is shown as no limit, whereas max_starters above keeps the
        // configured number even when negative.
        rec->max_dstg_starters = stanza->dstgMaxStarters() < 0 ? kNoLimit : stanza->dstgMaxStarters();
        rec->prestarted_starters = stanza->prestartedStarters();
        rec->region = stanza->region().c_str();
        // The machine's limit caps each class below. With a limit of 4, a class allowing 8 is
        // listed with 4; with a negative limit it keeps 8. A machine that runs no startd gets
        // limit 0, so no class passes the test for n above 0.
        int limit = stanza->maxStarters() < 0 ? kNoLimit : stanza->maxStarters();
        if (!stanza->startdRunsHere()) limit = 0;
        ZqRunpolicy policy(*stanza);
        for (const auto &c : policy.classes) {
            const int n = std::min(c->maxStarters, limit);
            if (n > 0) rec->classes += string::format("%s(%d) ", c->name.c_str(), n).c_str();
        }
        // Gives back the reference taken by stanzaOf, under the same label this program uses for
        // it.
        stanza->rel_ref(kLabel);
    }
    if (region) {
        rec->hb_interval = region->heartbeatInterval();
        rec->hb_retries = region->heartbeatRetries();
    }
}

// Adapters without an interface name are skipped. Every entry ends in a newline, the last one too,
// so the text can be printed as it stands.
void CreateAdapterStatusLong(ZqMachine *m, ADAPTER_STATUS_LONG *rec) {
    rec->name = m->name().c_str();
    rec->adapters.clear();
    std::vector<std::string> entries;
    forEachAdapter(m, [&](ZqAdapter *a) {
        if (a->adapterName().empty()) return;
        const std::string t = adapterText(a) + "\n";
        if (std::find(entries.begin(), entries.end(), t) == entries.end()) entries.push_back(t);
    });
    for (const std::string &e : entries) rec->adapters += e;
}

// Without a configuration or a machine tree the result is empty. The "default" stanza is passed
// over because it describes no real machine. Entries start with seen at 0.
std::vector<MACH_STATUS_SUMMARY> CreateMachStatusSummary(ZqCluster *) {
    std::vector<MACH_STATUS_SUMMARY> summary;
    ZqConfig *config = ZqConfig::current();
    StanzaTree *tree = config ? config->select_tree(ConfigType::MACHINE_STANZA) : nullptr;
    if (!tree) return summary;
    tree->forEach([&](ConfigContext &c) {
        auto *stanza = dynamic_cast<ZqMachineStanza *>(&c);
        if (!stanza || stanza->name() == "default") return;
        MACH_STATUS_SUMMARY entry;
        entry.name = stanza->name().c_str();
        entry.submit_only = stanza->submitOnly() ? 1 : 0;
        for (const string &a : stanza->aliases()) entry.aliases.push_back(a.c_str());
        summary.push_back(entry);
    });
    return summary;
}

// The first entry whose name or alias matches takes the record's figures, and the search stops
// there. A name that matches nothing goes to extra, once per call, so repeated calls with it add
// it again.
void UpdateMachStatusSummary(const MACH_STATUS_SHORT &rec, std::vector<MACH_STATUS_SUMMARY> &summary,
                             std::vector<std::string> &extra) {
    const string name(rec.name.c_str());
    auto names = [&name](const MACH_STATUS_SUMMARY &e) {
        if (Machine::nameCompare(string(e.name.c_str()), name) == 0) return true;
        for (const std::string &a : e.aliases)
            if (Machine::nameCompare(string(a.c_str()), name) == 0) return true;
        return false;
    };
    for (MACH_STATUS_SUMMARY &e : summary) {
        if (!names(e)) continue;
        e.seen = 1;
        e.schedd_avail = rec.schedd_avail;
        e.startd_avail = rec.startd_avail;
        e.inq = rec.inq;
        return;
    }
    extra.push_back(rec.name);
}

int AppendToArchOpsysSummary(ZqMachine *m, std::vector<ARCH_OPSYS_SUMMARY> &summary) {
    // Puts the catch-all entry in place before anything else, because the code below relies on
    // entry 0 existing and starts its search at entry 1.
    if (summary.empty()) summary.push_back({"Unknown Arch", 0, 0, 0});
    const std::string arch = m->architecture().c_str(), opsys = m->opsys().c_str();
    ARCH_OPSYS_SUMMARY *entry = &summary[0];
    // Only a machine lacking both texts is counted in entry 0. One with just an architecture "X"
    // gets the key "X/".
    if (!(arch.empty() && opsys.empty())) {
        const std::string key = arch + "/" + opsys;
        auto found = std::find_if(summary.begin() + 1, summary.end(),
                                  [&](const ARCH_OPSYS_SUMMARY &e) { return e.key == key; });
        if (found == summary.end()) {
            summary.push_back({key, 0, 0, 0});
            // Taken after push_back, which may move the elements and leave the earlier pointer
            // dangling.
            entry = &summary.back();
        } else {
            entry = &*found;
        }
    }
    entry->machines += 1;
    return 0;
}

int isMachineHasIBswitchAdapters(ZqMachine *m) {
    int found = 0;
    forEachAdapter(m, [&](ZqAdapter *a) {
        if (a->isKindOf(ConfigType::IB_SWITCH_ADAPTER) || a->isKindOf(ConfigType::IB_HCA_ADAPTER))
            found = 1;
    });
    return found;
}

int MachineHasAggregateAdapter(ZqMachine *m) {
    if (!m) return 0;
    int found = 0;
    forEachAdapter(m, [&](ZqAdapter *a) {
        if (a->isKindOf(ConfigType::AGGREGATE_ADAPTER)) found = 1;
    });
    return found;
}

// Matches the whole word regardless of case, so "draining" gives "Drning". A null or unlisted
// state gives the question marks, never null. The result is static text.
const char *ShortenState(const char *state) {
    static const struct {
        const char *state, *brief;
    } kStates[] = {
        {"Avail", "Avail"}, {"Running", "Run"},   {"Busy", "Busy"},       {"Suspend", "Suspnd"},
        {"Killed", "Kill"}, {"Checkpointing", "Ckpt"}, {"Idle", "Idle"}, {"Down", "Down"},
        {"None", "None"},   {"Flush", "Flush"},   {"Drained", "Drned"},   {"Draining", "Drning"},
        {"Reserved", "Resrvd"},
    };
    if (state)
        for (const auto &s : kStates)
            if (strcasecmp(state, s.state) == 0) return s.brief;
    return kUnknownState;
}

// qsort hands over the addresses of array elements, and the elements are themselves record
// pointers, hence the double indirection. No element may be null. A field empty in either record
// is passed over and the next one decides; 0 means nothing told them apart.
int Name_Comp(const void *a, const void *b) {
    const auto *x = *static_cast<const MACH_STATUS_SHORT *const *>(a);
    const auto *y = *static_cast<const MACH_STATUS_SHORT *const *>(b);
    auto both = [](const std::string &p, const std::string &q) { return !p.empty() && !q.empty(); };
    if (both(x->arch, y->arch))
        if (int c = x->arch.compare(y->arch)) return c;
    if (both(x->opsys, y->opsys))
        if (int c = x->opsys.compare(y->opsys)) return c;
    if (both(x->name, y->name))
        if (int c = x->name.compare(y->name)) return c;
    return 0;
}
