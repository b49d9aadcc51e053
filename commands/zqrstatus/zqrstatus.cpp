// zqrstatus: the machines of the cluster as the resource manager knows
// them, in one of its listings (the short table by default), or its
// regions with their region managers (-d).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/frame/CommandFrame.h"
#include "commands/frame/ListReaders.h"
#include "commands/frame/ZqGetOpt.h"
#include "commands/zqrstatus/MachStatusFormats.h"
#include "commands/zqrstatus/MachStatusRecords.h"
#include "runtime/base/Log.h"
#include "runtime/client/ClusterAuth.h"
#include "runtime/client/ResMgrClient.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/config/ZqRegion.h"
#include "runtime/model/Machine.h"
#include "runtime/model/ZqMachine.h"

namespace {
// One listing is printed per run, and parseOptions stores the value that picks it. SHORT stands
// when no option chooses another. REGIONS takes its own path in main: it queries regions and ends
// before the machine query.
enum Mode { SHORT = 0, LONG = 1, FORMATTED = 2, RAW = 3, ADAPTERS = 4, RESOURCES = 5, MCMS = 6,
            REGIONS = 7 };
// Room for one -f or -r list. Sixteen names are known and a repeated one is an error, so a valid
// list fills at most half of it. The bound matters for a faulty list, which is still read on.
constexpr int kMaxCategories = 32;

const char *const kUsage =
    "%1$s: Usage: zqrstatus [-?] [-H] [-v] [-W] [-d] [-R] [-M] [-l] [-a] [-f category_list] "
    "[-r category_list] [-h hostlist | hostlist]\n";

// The whole text is used as a format: %1$s takes the command name, and a percent sign meant for
// the reader has to be doubled, so %%sta prints as %sta. A single one would be taken as a
// conversion with no argument behind it.
const char *const kExtendedUsage =
    "%1$s: Usage: zqrstatus [-?] [-H] [-v] [-W] [-d] [-R] [-M] [-l] [-a] [-f category_list] "
    "[-r category_list] [-h hostlist | hostlist]\n"
    "\n"
    "                Options:\n"
    "\n"
    "                -?  Provides a short usage message.\n"
    "\n"
    "                -H  Provides extended help information.\n"
    "\n"
    "                -v  Outputs the name of the command, release number, service level,\n"
    "                service level date, and operating system used to build the command.\n"
    "\n"
    "                -W  Specifies that the width of columns in tabular output will be\n"
    "                increased to fit widest entry.\n"
    "\n"
    "                -d  Displays the current list of regions and its region managers for\n"
    "                the cluster.\n"
    "\n"
    "                -R  Displays status of consumable resources associated with\n"
    "                selected machines.\n"
    "\n"
    "                -M  Displays status of MCMs associated with the selected machines.\n"
    "                -l  Specifies that a long listing be generated for each machine for\n"
    "                which status is requested.\n"
    "\n"
    "                -a  Displays status of the the actual physical adapters on each machine.\n"
    "\n"
    "                -f category_list\n"
    "\n"
    "                Specifies that a short listing consisting of fields specified in\n"
    "                category list be generated for each machine for which status is\n"
    "                requested. Each category that you specify must be preceded by\n"
    "                a percent sign. This flag allows you to create a customized\n"
    "                version of the standard zqrstatus listing. The category list is a\n"
    "                blank delimited list and can be any combinations and permutations\n"
    "                of the following categories:\n"
    "\n"
    "                %%n     Machine Name\n"
    "                %%sca   Schedd Availability\n"
    "                %%sta   Startd Availability\n"
    "                %%scs   State of the schedd daemon\n"
    "                %%sts   State of the startd daemon\n"
    "                %%inq   Number of jobs in the queue that are\n"
    "                scheduled from this machine\n"
    "                %%act   Number of jobs that the schedd has dispatched\n"
    "                %%l     Berkeley one-minute load average\n"
    "                %%i     Number of seconds since keyboard or mouse\n"
    "                activity was detected\n"
    "                %%o     OpSys. Operating System\n"
    "                %%a     Arch. Hardware Architecture\n"
    "                %%v     Free virtual memory. Available swap space\n"
    "                %%d     Available disk space in Tarvex execute directory\n"
    "                %%m     Physical memory\n"
    "                %%cpu   Number of CPUs on this machine\n"
    "                %%cm    CustomMetric\n"
    "\n"
    "                -r category_list\n"
    "\n"
    "                Specifies that a short raw listing consisting of fields\n"
    "                specified in category list be generated for each machine for which\n"
    "                status is requested. The supported categories of -r option are the\n"
    "                same as those associated with the -f option.\n"
    "\n"
    "                hostlist\n"
    "\n"
    "                Is a blank-delimited list of machine names.\n"
    "\n"
    "                NOTE: -l, -f, -r, -R, -M options are mutually exclusive.\n"
    "\n";

// Ends the command with the given status: 0 when the user asked for the text with -?, 1 after a
// mistake in the options. Callers rely on it not returning.
[[noreturn]] void usage(int status) {
    useOutPrinter();
    dprintfx(D::ALWAYS, kUsage, cmdName);
    endCommand(status);
}

[[noreturn]] void extended_usage() {
    useOutPrinter();
    dprintfx(D::ALWAYS, kExtendedUsage, cmdName);
    endCommand(0);
}

// Since this does not return, the flag tests in parseOptions need no else: an option's own flag
// and mode are set only after its test has let it through.
[[noreturn]] void flagIncompatibility(const char *option, const char *others) {
    printIncompatibility(option, others);
    usage(1);
}

void invalidCategory() {
    dprintfx(D::ALWAYS, 15, 88,
             "%1$s: 7613-296 An invalid category associated with -f or -r option has been "
             "specified.\n",
             cmdName);
}

// Looks up a name without its percent sign and gives -1 for an unknown one. The whole name has to
// match, case included, so cpu is found while c and CPU are not. The CAT_ values have to be above
// 0, because readCategories takes a negative as unknown and looks for repeats only among positive
// ones.
int categoryBit(const char *name) {
    static const struct {
        const char *name;
        int bit;
    } kCategories[] = {
        {"n", CAT_N},     {"sca", CAT_SCA}, {"sta", CAT_STA}, {"scs", CAT_SCS},
        {"sts", CAT_STS}, {"inq", CAT_INQ}, {"act", CAT_ACT}, {"l", CAT_L},
        {"i", CAT_I},     {"o", CAT_O},     {"a", CAT_A},     {"v", CAT_V},
        {"d", CAT_D},     {"m", CAT_M},     {"cpu", CAT_CPU}, {"cm", CAT_CM},
    };
    for (const auto &c : kCategories)
        if (std::strcmp(name, c.name) == 0) return c.bit;
    return -1;
}

// Reads %-categories from the list into the selection; -1 after a
// message for an unknown or repeated one (the rest is still read).
int readCategories(char **list, int *selection, int *count) {
    int result = 0;
    *count = 0;
    // A word without a leading percent sign, or the null at the end, closes the list. For %n %sta
    // %n the selection gets CAT_N and CAT_STA, then the third word matches the first entry, so the
    // duplicate message is printed and the result is -1.
    for (char **p = list; *p && (*p)[0] == '%'; ++p) {
        const int bit = categoryBit(*p + 1);
        bool repeated = false;
        // For an unknown name bit is -1 and the comparison is skipped, so two unknown names give
        // the invalid message twice and not the duplicate one.
        for (int i = 0; i < *count && bit > 0; ++i) repeated = repeated || selection[i] == bit;
        if (bit < 0) {
            invalidCategory();
            result = -1;
        } else if (repeated) {
            dprintfx(D::ALWAYS, 15, 85,
                     "%1$s: 7613-293 A duplicate category associated with -f or -r option has "
                     "been specified.\n",
                     cmdName);
            result = -1;
        }
        // Rejected entries are stored too, so the selection is not usable after -1; parseOptions
        // ends the command in that case. Past kMaxCategories nothing more is written.
        if (*count < kMaxCategories) selection[(*count)++] = bit;
        else result = -1;
    }
    return result;
}

// Takes ownership of the error. A null error is allowed and leaves the text after the command name
// empty.
[[noreturn]] void clientFailure(ZqError *error) {
    dprintfx(D::ALWAYS, "%s: %s\n", cmdName, error ? error->explain().c_str() : "");
    delete error;
    endCommand(1);
}

// Runs a query; ends the command when it fails.
void **runQuery(ZqrResMgr *handle, ZqrQuery **query, int kind, char **hosts) {
    ZqError *error = nullptr;
    // The filter is built even without hosts, but the count passed with it is then 0, so a null
    // hosts leaves the query unfiltered.
    ZqrFilter filter{ZQR_FILTER_HOSTS, hosts};
    if (zqr_query_set(handle, query, kind, hosts ? 1 : 0, &filter, &error) != 0)
        clientFailure(error);
    void **data = nullptr;
    const int rc = zqr_query_get_data(handle, *query, 0, 0, &data, &error);
    // A result of 1 gets its own message, naming the resource manager's host when the API process
    // object exists. Other nonzero results print the error's own text. Either way the command ends
    // here.
    if (rc == 1) {
        delete error;
        auto *p = ResourceManagerApiProcess::theResourceManagerApiProcess;
        dprintfx(D::ALWAYS, 15, 112,
                 "%1$s: 7613-301 An error occurred while receiving data from the %2$s daemon on "
                 "host %3$s.\n",
                 cmdName, "Tarv_resource_mgr", p ? p->resmgrHost.c_str() : "");
        endCommand(1);
    }
    if (rc != 0) clientFailure(error);
    // May be null although the query succeeded; main takes that as nothing to report.
    return data;
}

struct Options {
    int mode = SHORT;
    // One flag per option seen, kept beside mode so that a later option can tell which ones came
    // before it.
    bool l = false, a = false, f = false, r = false, d = false, R = false, M = false, h = false;
    char **hosts = nullptr;
    // Filled by -f and by -r alike. Those two exclude each other, so one array serves both, with
    // the bits in the order the user gave them.
    int categories[kMaxCategories] = {};
    int count = 0;
};

// Walks the options once, from left to right. A listing option tests flags set by earlier ones and
// ends the command on a clash, then sets its own flag and mode. With -l -f %n, -l sets o.l, then
// -f finds it set and the command ends with status 1. An option does not test its own flag, so -l
// -l passes.
Options parseOptions(int argc, char **argv) {
    Options o;
    ZqGetOpt opt(argc, argv, "DdlaRMr!%f!%h^W");
    bool operandsRead = false;
    // Returns only when o holds at least one category and the list just read had no error.
    // readCategories restarts the count at 0, so the list of a second -f replaces that of the
    // first.
    auto categories = [&](char **list) {
        if (list && readCategories(list, o.categories, &o.count) < 0) usage(1);
        if (o.count == 0) {
            invalidCategory();
            usage(1);
        }
    };
    for (int c; (c = opt.next()) != -1;) {
        switch (c) {
        case 'l':
            if (o.f || o.a || o.r || o.d || o.R || o.M)
                flagIncompatibility("-l", "-f, -r, -R, -M, -d, -a");
            o.l = true;
            o.mode = LONG;
            break;
        case 'a':
            if (o.f || o.l || o.r || o.d || o.R || o.M)
                flagIncompatibility("-a", "-l, -f, -r, -R, -M, -d");
            o.a = true;
            o.mode = ADAPTERS;
            break;
        case 'f':
            if (o.a || o.l || o.r || o.d || o.R || o.M)
                flagIncompatibility("-f", "-r, -l, -a, -R, -M, -d");
            o.f = true;
            categories(opt.list());
            o.mode = FORMATTED;
            break;
        case 'r':
            if (o.a || o.l || o.f || o.d || o.R || o.M)
                flagIncompatibility("-r", "-f, -l, -R, -M, -d, -a");
            o.r = true;
            categories(opt.list());
            o.mode = RAW;
            break;
        case 'R':
            if (o.a || o.l || o.f || o.r || o.d || o.M)
                flagIncompatibility("-R", "-f, -r, -l, -a, -M, -d");
            o.R = true;
            o.mode = RESOURCES;
            break;
        case 'M':
            if (o.a || o.l || o.f || o.r || o.d) flagIncompatibility("-M", "-f, -r, -l, -a, -d");
            o.M = true;
            o.mode = MCMS;
            break;
        case 'd':
            if (o.a || o.l || o.f || o.r || o.R || o.M || o.h)
                flagIncompatibility("-d", "-l, -a, -f, -r, -M, -R, -h");
            o.d = true;
            o.mode = REGIONS;
            break;
        // -h wins over plain operands in either order: hosts already read are freed and replaced
        // here, and operands that come later are skipped because o.h is set.
        case 'h': {
            if (o.d) flagIncompatibility("-h", "-d");
            o.h = true;
            char **cursor = opt.list();
            freeStringList(o.hosts);
            o.hosts = GetHosts(&cursor, 1);
            break;
        }
        // -W and -D set globals instead of fields of o and take no part in the clash tests, so
        // they combine with the listing options.
        case 'W': W_option = 1; break;
        case 'D': Cmd_Debug = 1; break;
        case ZqGetOpt::kOperands: {
            if (o.h) break;
            // A second group of operands is a usage error, since its hosts would overwrite the
            // list kept from the first.
            if (operandsRead) usage(1);
            operandsRead = true;
            char **cursor = opt.list();
            o.hosts = GetHosts(&cursor, 1);
            break;
        }
        default: usage(1);
        }
    }
    return o;
}

// The query arrays end with a null pointer and carry no length. A null array counts as 0.
int countOf(void **data) {
    int n = 0;
    while (data && data[n]) ++n;
    return n;
}

// The table passes of the records: with -W the measuring pass first, then
// the header (and separator) for the first record and a row for each.
template <class Print>
void printTable(MACH_STATUS_SHORT **recs, int n, bool separator, Print print) {
    // Measuring has to see all records before the header goes out, because the header's columns
    // must already fit the widest entry. With -W, two records and a separator, the calls are
    // measure, measure, header, separator, row, row. With no records nothing is printed, not even
    // the header.
    if (W_option)
        for (int i = 0; i < n; ++i) print(PASS_MEASURE, recs[i]);
    for (int i = 0; i < n; ++i) {
        if (i == 0) {
            print(PASS_HEADER, recs[i]);
            if (separator) print(PASS_SEPARATOR, recs[i]);
        }
        print(PASS_ROW, recs[i]);
    }
}

void noneToShow(const char *what) {
    dprintfx(D::ALWAYS, 15, 207,
             "%1$s: No machine in the list of specified machine(s) is configured to use %2$s.\n",
             cmdName, what);
}
}  // namespace

int main(int argc, char **argv) {
    startCommand("zqrstatus");
    checkCommandLine(argc, argv);
    {
        // The help and version options are answered in a scan of their own, before
        // zqr_init_resmgr, so they do not depend on its success. The first of them on the line
        // wins; the other options are left to parseOptions.
        ZqGetOpt first(argc, argv, "?Hv");
        for (int c; (c = first.next()) != -1;) {
            if (c == '?') usage(0);
            if (c == 'H') extended_usage();
            if (c == 'v') {
                printVersionLine();
                endCommand(0);
            }
        }
    }

    ZqrResMgr *handle = nullptr;
    ZqError *error = nullptr;
    if (zqr_init_resmgr(kZqrInterfaceVersion, &handle, &error) != 0) clientFailure(error);
    auto *api_process = ResourceManagerApiProcess::theResourceManagerApiProcess;
    // this_cluster is looked at only when there is a current configuration. If either is null, the
    // command ends with status 1.
    ZqCluster *cluster = ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
    if (!cluster) {
        dprintfx(D::ALWAYS, 1, 16, "%1$s: 7613-023 Could not obtain configuration data.\n",
                 cmdName);
        endCommand(1);
    }
    // The first entry of the list counts as the configured resource manager. An empty list and an
    // empty first name are treated alike.
    const std::string ResourceManager =
        cluster->resourceManagers().empty() ? "" : cluster->resourceManagers()[0].c_str();
    if (ResourceManager.empty()) {
        dprintfx(D::ALWAYS,
                 "%1$s: The resource manager is not defined in the Tarvex configuration file.\n",
                 cmdName);
        endCommand(1);
    }
    // Starts as the configured host and is replaced before the summary when the API process object
    // holds a host name.
    std::string activeResd = ResourceManager;

    Options o = parseOptions(argc, argv);
    // Totals belong to the short and -f listings without a host list. Otherwise the three vectors
    // below stay empty and no summary is printed.
    const bool summaries = (o.mode == SHORT || o.mode == FORMATTED) && !o.hosts;
    std::vector<MACH_STATUS_SUMMARY> machineSummary;
    std::vector<ARCH_OPSYS_SUMMARY> archSummary;
    std::vector<std::string> extra;
    if (summaries) machineSummary = CreateMachStatusSummary(cluster);

    ZqrQuery *query = nullptr;
    void **regions = nullptr;
    // The long listing needs the regions too, to find the one a machine manages. The other machine
    // listings skip this query.
    if (o.mode == LONG || o.mode == REGIONS) regions = runQuery(handle, &query, ZQR_QUERY_REGIONS, nullptr);
    if (o.mode == REGIONS) {
        if (!regions) {
            dprintfx(D::ALWAYS, 15, 252, "%1$s: There is currently no region status to report.\n",
                     cmdName);
        } else {
            useOutPrinter();
            for (void **p = regions; *p; ++p) {
                auto *region = static_cast<ZqRegion *>(*p);
                REGION_STATUS rec{region->name().c_str(), region->activeRegionManager().c_str()};
                DisplayRegionFormat(&rec);
            }
        }
        // The query's data is released before the handle it was obtained with; the other normal
        // ways out keep the same order.
        zqr_query_free_data(handle, &query, &error);
        zqr_free_resmgr(&handle, &error);
        endCommand(get_rc());
    }

    void **machines = runQuery(handle, &query, ZQR_QUERY_MACHINES, o.hosts);
    // A null array is not a failure, so the exit status comes from get_rc. An array without
    // entries goes on, with n at 0.
    if (!machines) {
        dprintfx(D::ALWAYS, 15, 5, "%1$s: There is currently no machine status to report.\n",
                 cmdName);
        zqr_query_free_data(handle, &query, &error);
        zqr_free_resmgr(&handle, &error);
        endCommand(get_rc());
    }
    const int n = countOf(machines);
    std::vector<MACH_STATUS_SHORT> shorts;
    std::vector<MACH_STATUS_SHORT *> recs;
    useOutPrinter();

    if (o.mode == LONG) {
        for (int i = 0; i < n; ++i) {
            auto *m = static_cast<ZqMachine *>(machines[i]);
            ZqRegion *managed = nullptr;
            // Finds the region whose active manager is this machine; nameCompare gives 0 for equal
            // names. The first match ends the search. managed stays null for a machine that
            // manages no region, and also when no regions came back.
            for (void **p = regions; p && *p && !managed; ++p) {
                auto *region = static_cast<ZqRegion *>(*p);
                if (Machine::nameCompare(m->name(), region->activeRegionManager()) == 0)
                    managed = region;
            }
            DisplayLongFormat(nullptr);
            MACH_STATUS_LONG rec;
            CreateMachStatusLong(m, &rec, "", cluster, managed);
            DisplayLongFormat(&rec);
        }
    } else if (o.mode == ADAPTERS) {
        for (int i = 0; i < n; ++i) {
            DisplayAdapterLongFormat(nullptr);
            ADAPTER_STATUS_LONG rec;
            CreateAdapterStatusLong(static_cast<ZqMachine *>(machines[i]), &rec);
            DisplayAdapterLongFormat(&rec);
        }
    } else {
        // recs points into this vector, so it gets its full size before the first address is
        // taken. Growing it inside the loop could move the records and leave stale pointers in
        // recs.
        shorts.resize(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            auto *m = static_cast<ZqMachine *>(machines[i]);
            CreateMachStatusShort(m, &shorts[static_cast<size_t>(i)], "", W_option);
            recs.push_back(&shorts[static_cast<size_t>(i)]);
            if (summaries) {
                UpdateMachStatusSummary(shorts[static_cast<size_t>(i)], machineSummary, extra);
                // The message needs -D, but InternalErrors is called in either case.
                if (AppendToArchOpsysSummary(m, archSummary) != 0) {
                    if (Cmd_Debug)
                        dprintfx(D::ALWAYS,
                                 "Error encountered in creating zqrstatus summary table. Exiting\n");
                    InternalErrors();
                }
            }
        }
        // Only the pointers are sorted; the records stay in place. Name_Comp therefore gets the
        // address of a pointer for each side, not of a record. The long and adapter listings do
        // not come here and keep the order of the query.
        std::qsort(recs.data(), recs.size(), sizeof(MACH_STATUS_SHORT *), Name_Comp);
    }

    // In the long and adapter modes recs is empty and the output is already done, so the switch
    // goes to its default.
    MACH_STATUS_SHORT **r = recs.data();
    switch (o.mode) {
    case SHORT:
        // Takes all n records at once, so it has to run before the table's first pass.
        Set_ShortFormat_Flags(r, n);
        printTable(r, n, false, [](int pass, MACH_STATUS_SHORT *rec) { DisplayShortFormat(pass, rec); });
        break;
    case FORMATTED:
        Set_F_FORMAT_Flags(r, n);
        if (n == 0) NewLine();
        printTable(r, n, false, [&](int pass, MACH_STATUS_SHORT *rec) {
            DisplayUser_F_Format(pass, o.categories, o.count, rec);
        });
        break;
    case RAW:
        // Raw output bypasses printTable, so it has no header pass and -W adds no measuring pass.
        for (int i = 0; i < n; ++i) DisplayUser_R_Format(o.categories, o.count, r[i]);
        break;
    case RESOURCES: {
        int with = 0;
        // The message replaces the table only when no machine has resources. If one of three has
        // some, with is 1 and all three get a row.
        for (int i = 0; i < n; ++i) with += r[i]->resources.empty() ? 0 : 1;
        if (with == 0) {
            noneToShow("consumable resources");
            break;
        }
        printTable(r, n, true,
                   [](int pass, MACH_STATUS_SHORT *rec) { DisplayMachineResourceFormat(pass, rec); });
        DisplayResourceNotes();
        break;
    }
    case MCMS: {
        int with = 0;
        for (int i = 0; i < n; ++i) with += r[i]->mcms.empty() ? 0 : 1;
        if (with == 0) {
            noneToShow("MCMs");
            break;
        }
        // Here the call with null comes once, ahead of all records, while the long listing makes
        // one before each record.
        DisplayMCMFormat(nullptr);
        for (int i = 0; i < n; ++i) DisplayMCMFormat(r[i]);
        break;
    }
    default: break;
    }

    if (summaries) {
        // With no host name at hand the configured one stays, and DisplaySummary gets the same
        // name twice.
        if (api_process && !api_process->resmgrHost.empty())
            activeResd = api_process->resmgrHost.c_str();
        NewLine();
        DisplaySummary(machineSummary, archSummary, extra, ResourceManager, activeResd);
    }
    freeStringList(o.hosts);
    zqr_query_free_data(handle, &query, &error);
    zqr_free_resmgr(&handle, &error);
    endCommand(get_rc());
}
