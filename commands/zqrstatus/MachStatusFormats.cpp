/*
 * Formats status records of machines, adapters and regions and prints them as tables, raw fields
 * or labelled lines. The tables run in passes over shared column records: a Set_ function chooses
 * the starting widths from all records, a measuring pass fits the name column, and then the header
 * and the rows are printed. That order matters, because choosing the starting widths again
 * discards what was measured. The long listings use no columns and print one labelled line per
 * field. In several of the functions a null record asks for the heading or the separator line.
 */
#include "commands/zqrstatus/MachStatusFormats.h"

#include <climits>
#include <cstring>
#include <ctime>

#include "commands/frame/CommandFrame.h"
#include "commands/frame/DisplayRecord.h"
#include "runtime/base/Catalog.h"
#include "runtime/base/Log.h"

// When nonzero, decoratedName leaves names at their full length instead of fitting them to 30
// characters.
int W_option = 0;
// Raised by the rows of the resource listing and read by DisplayResourceNotes, so the notes must
// be printed after the rows. Nothing here lowers it again.
int some_startd_is_down = 0;

namespace {
constexpr int kSet = 15;
constexpr const char *kSeparator =
    "===============================================================================\n";

// The width flags are only ever raised here. They take effect when init_default_disp_recs next
// runs, not at the moment they are set.
int ShortFormat_wide = 0;
// One flag for each size column, so a machine with a huge disk does not widen the memory columns.
int F_FORMAT_virt_mem_64 = 0, F_FORMAT_real_mem_64 = 0, F_FORMAT_exe_disk_64 = 0;
int F_FORMAT_load_avg_large = 0;

// One shared set of columns for the three tables: the first row serves the short listing, the
// second the resource listing, and the names beginning with f the -f table.
struct Columns {
    DISPLAY_RECORD name, scs, inq, act, sts, ldavg, idle, arch, opsys;
    DISPLAY_RECORD resMachine, resources;
    DISPLAY_RECORD fn, fsca, fsta, fscs, fsts, finq, fact, fl, fi, fo, fa, fv, fm, fd, fcpu, fcm;
} cols;
// Lets the display functions set up the default widths themselves when no Set_ function was called
// first.
bool filled = false;

// The text travels as an argument and not as the format, so a percent sign in a name or a resource
// string is printed as it is.
void line(const std::string &text) { dprintfx(D::ALWAYS, kSet, 6, "%1$s\n", text.c_str()); }

std::string cell(const DISPLAY_RECORD &rec, const std::string &text, int right = 0) {
    string out;
    print_with_width(out, &rec, text.c_str(), right);
    return out.c_str();
}

// The column is resized to its heading before the cell is made. A translated heading longer than
// the default thus widens the rows that follow as well, which is why the header pass has to
// precede them.
std::string header(DISPLAY_RECORD &rec) {
    const char *text = disp_rec_header(&rec);
    resize_disp_rec(&rec, text);
    return cell(rec, text);
}

std::string join(const std::vector<std::string> &cells) {
    std::string out;
    // The blank goes before each cell but the first, so "a" and "b" give "a b". An empty cell
    // still keeps its separator.
    for (size_t i = 0; i < cells.size(); ++i) out += (i ? " " : "") + cells[i];
    return out;
}

std::string num(const char *fmt, long long v) { return string::format(fmt, v).c_str(); }
std::string dbl(const char *fmt, double v) { return string::format(fmt, v).c_str(); }

// The category's column of the -f table.
DISPLAY_RECORD *fColumn(int category) {
    switch (category) {
    case CAT_N: return &cols.fn;
    case CAT_SCA: return &cols.fsca;
    case CAT_STA: return &cols.fsta;
    case CAT_SCS: return &cols.fscs;
    case CAT_STS: return &cols.fsts;
    case CAT_INQ: return &cols.finq;
    case CAT_ACT: return &cols.fact;
    case CAT_L: return &cols.fl;
    case CAT_I: return &cols.fi;
    case CAT_O: return &cols.fo;
    case CAT_A: return &cols.fa;
    case CAT_V: return &cols.fv;
    case CAT_M: return &cols.fm;
    case CAT_D: return &cols.fd;
    case CAT_CPU: return &cols.fcpu;
    case CAT_CM: return &cols.fcm;
    default: return nullptr;
    }
}

std::string memoryCell(int wide, long long v) {
    // The narrow form caps the value at INT_MAX before the cast, so that the cast cannot wrap. A
    // negative value is shown as -1 in both forms.
    return wide ? num("%lld", z_imax64(v, LLONG_MAX))
                : num("%d", z_imax(v > INT_MAX ? INT_MAX : static_cast<int>(v), INT_MAX));
}

std::string fCell(int category, const MACH_STATUS_SHORT &r) {
    switch (category) {
    case CAT_N: return r.name;
    case CAT_SCA: return num("%lld", r.schedd_avail);
    case CAT_STA: return num("%lld", r.startd_avail);
    case CAT_SCS: return ShortenState(r.schedd_state.c_str());
    case CAT_STS: return ShortenState(r.startd_state.c_str());
    // Counts are capped so that they fit the column: 1200000 is shown as 999999, and a negative
    // count as 0.
    case CAT_INQ: return num("%lld", p_imax(r.inq, 999999));
    case CAT_ACT: return num("%lld", p_imax(r.act, 999999));
    case CAT_L:
        // With the flag raised, 1234.5 is shown as 1.23e+03. A load below -999.99 raises the flag
        // too but keeps its two decimals; it only needs the wider column.
        return F_FORMAT_load_avg_large && r.load_avg > 999.99 ? dbl("%.2e", r.load_avg)
                                                              : dbl("%.2f", r.load_avg);
    case CAT_I: return num("%lld", p_imax(r.idle, 9999));
    case CAT_O: return r.opsys;
    case CAT_A: return r.arch;
    case CAT_V: return memoryCell(F_FORMAT_virt_mem_64, r.virt_mem);
    case CAT_M: return memoryCell(F_FORMAT_real_mem_64, r.real_mem);
    case CAT_D: return memoryCell(F_FORMAT_exe_disk_64, r.exe_disk);
    case CAT_CPU: return num("%lld", z_imax(r.cpus, 9999));
    case CAT_CM: return num("%lld", r.custom_metric);
    default: return "";
    }
}

// The raw listing has no columns to fit, so this overrides the categories that fCell would cap or
// shorten and leaves the rest to it. An idle value of 12000 is printed in full here but as 9999 in
// the -f table.
std::string rCell(int category, const MACH_STATUS_SHORT &r) {
    switch (category) {
    case CAT_SCS: return r.schedd_state;
    case CAT_STS: return r.startd_state;
    case CAT_INQ: return num("%lld", r.inq);
    case CAT_ACT: return num("%lld", r.act);
    case CAT_L: return r.load_avg > 999.99 ? dbl("%.2e", r.load_avg) : dbl("%.2f", r.load_avg);
    case CAT_I: return num("%lld", r.idle);
    case CAT_V: return num("%lld", r.virt_mem);
    case CAT_M: return num("%lld", r.real_mem);
    case CAT_D: return num("%lld", r.exe_disk);
    case CAT_CPU: return num("%lld", r.cpus);
    default: return fCell(category, r);
    }
}

// The name in the resource and module listings: cut to the column unless
// -W, "#" for a machine whose execution daemon is down.
std::string decoratedName(const MACH_STATUS_SHORT &r, size_t room) {
    // All forms fit 30 characters. With the daemon up, a name of 30 stays whole and one of 31
    // becomes its first 29 and "-". With it down, a name of 29 gains "#", and one of 30 becomes
    // its first 28 and "-#".
    std::string name = r.name;
    if (r.startd_avail) {
        if (!W_option && name.size() >= 31) name = name.substr(0, 29) + "-";
    } else {
        name = (W_option || name.size() < 30) ? name + "#" : name.substr(0, 28) + "-#";
    }
    // room counts a terminating byte as a C buffer would, so 128 allows 127 characters.
    return name.substr(0, room - 1);
}

std::string timeText(int t) {
    char buf[64];
    // Zero is not treated as unset: it prints the epoch in local time. A time that cannot be
    // converted gives an empty string.
    const time_t when = t;
    struct tm tm;
    if (!localtime_r(&when, &tm) || !strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tm))
        return "";
    return buf;
}

std::string abbreviatedBytes(long long bytes) {
    static const char *const kUnits[] = {"b", "kb", "mb", "gb", "tb", "pb", "eb"};
    double v = static_cast<double>(bytes);
    int unit = 0;
    // 16777216 is divided twice and gives "16.000 mb", while 512 stays undivided as "512 b". The
    // limit of 6 keeps unit inside the table, whose last entry is eb.
    while (v >= 1024 && unit < 6) {
        v /= 1024;
        ++unit;
    }
    return dbl(unit ? "%.3f " : "%.0f ", v) + kUnits[unit];
}

// A negative amount is shown as 0, unlike in memoryCell, where it becomes -1.
std::string kb(long long v) { return num("%lld", v < 0 ? 0 : v) + " kb"; }
std::string mb(long long v) { return num("%lld", v < 0 ? 0 : v) + " mb"; }
}  // namespace

// The two families differ below zero: p_imax(-5, 9999) is 0 and z_imax(-5, 9999) is -1. Above the
// limit they agree, so 12000 gives 9999 in both.
int p_imax(int a, int b) { return a < 0 ? 0 : (a < b ? a : b); }
int z_imax(int a, int b) { return a < 0 ? -1 : (a < b ? a : b); }
long long z_imax64(long long a, long long b) { return a < 0 ? -1 : (a < b ? a : b); }
double p_dmax(double a, double b) { return a < 0 ? 0 : (a < b ? a : b); }
// Chooses the decimals so that a load fits five characters: 45.25, 123.4, 1234. The limits lie
// just under the round numbers because rounding could add a digit: 99.995 with two decimals might
// print as 100.00, so it gets one decimal.
const char *p_ndec(double x) { return x < 99.99 ? "%.2f" : x < 999.9 ? "%.1f" : "%.0f"; }

// Sets every column back to its starting width, so it has to run after the flags are known and
// before any measuring pass.
void init_default_disp_recs() {
    filled = true;
    set_disp_rec(&cols.name, "Name", kSet, 213, 25);
    set_disp_rec(&cols.scs, "Schedd", kSet, 214, 6);
    // The wide forms hold six digits, which matches the cap of 999999 that the rows apply to both
    // counts.
    set_disp_rec(&cols.inq, "InQ", kSet, 215, ShortFormat_wide ? 6 : 4);
    set_disp_rec(&cols.act, "Act", kSet, 216, ShortFormat_wide ? 6 : 3);
    set_disp_rec(&cols.sts, "Startd", kSet, 217, 6);
    set_disp_rec(&cols.ldavg, "LdAvg", kSet, 219, 5);
    set_disp_rec(&cols.idle, "Idle", kSet, 220, 4);
    set_disp_rec(&cols.arch, "Arch", kSet, 221, 9);
    set_disp_rec(&cols.opsys, "OpSys", kSet, 222, 9);
    set_disp_rec(&cols.resMachine, "Machine", kSet, 225, 30);
    set_disp_rec(&cols.resources, "Consumable Resource(Total)", kSet, 227, -49);
    set_disp_rec(&cols.fn, "Name", kSet, 56, 25);
    set_disp_rec(&cols.fsca, "ScA", kSet, 57, 4);
    set_disp_rec(&cols.fsta, "StA", kSet, 58, 4);
    set_disp_rec(&cols.fscs, "Schedd", kSet, 59, 8);
    set_disp_rec(&cols.fsts, "Startd", kSet, 60, 8);
    set_disp_rec(&cols.finq, "InQ", kSet, 61, 7);
    set_disp_rec(&cols.fact, "Act", kSet, 62, 7);
    set_disp_rec(&cols.fl, "LdAvg", kSet, 64, F_FORMAT_load_avg_large ? 11 : 7);
    set_disp_rec(&cols.fi, "Idle", kSet, 65, 5);
    set_disp_rec(&cols.fo, "OpSys", kSet, 66, 8);
    set_disp_rec(&cols.fa, "Arch", kSet, 67, 8);
    set_disp_rec(&cols.fv, "FreeVMemory", kSet, 68, F_FORMAT_virt_mem_64 ? 20 : 12);
    set_disp_rec(&cols.fm, "Memory", kSet, 69, F_FORMAT_real_mem_64 ? 20 : 12);
    set_disp_rec(&cols.fd, "FreeDisk", kSet, 70, F_FORMAT_exe_disk_64 ? 20 : 12);
    set_disp_rec(&cols.fcpu, "Cpus", kSet, 72, 5);
    set_disp_rec(&cols.fcm, "CustMetric", kSet, 73, 12);
}

// A single record over a limit widens the column for the whole listing: InQ starts with four
// places, so 10000 needs more, and Act starts with three, so 1000 does.
void Set_ShortFormat_Flags(MACH_STATUS_SHORT **recs, int n) {
    for (int i = 0; i < n; ++i)
        if (recs[i]->inq > 9999 || recs[i]->act > 999) ShortFormat_wide = 1;
    init_default_disp_recs();
}

void Set_F_FORMAT_Flags(MACH_STATUS_SHORT **recs, int n) {
    // One more than INT_MAX, the first value the narrow form of memoryCell cannot show. The wide
    // columns have 20 places, enough for the 19 digits of the largest 64-bit value and a sign.
    constexpr long long k64 = 2147483648LL;
    for (int i = 0; i < n; ++i) {
        const MACH_STATUS_SHORT &r = *recs[i];
        if (r.virt_mem >= k64) F_FORMAT_virt_mem_64 = 1;
        if (r.real_mem >= k64) F_FORMAT_real_mem_64 = 1;
        if (r.exe_disk >= k64) F_FORMAT_exe_disk_64 = 1;
        if (r.load_avg > 999.99 || r.load_avg < -999.99) F_FORMAT_load_avg_large = 1;
    }
    init_default_disp_recs();
}

void DisplayShortFormat(int pass, MACH_STATUS_SHORT *rec) {
    if (!filled) init_default_disp_recs();
    // rec is read in the measuring and row passes only, so the header pass may be given a null
    // pointer. The name is the one column fitted to the data.
    if (pass == PASS_MEASURE) {
        resize_disp_rec(&cols.name, rec->name.c_str());
        return;
    }
    if (pass == PASS_HEADER) {
        line(join({header(cols.name), header(cols.scs), header(cols.inq), header(cols.act),
                   header(cols.sts), header(cols.ldavg), header(cols.idle), header(cols.arch),
                   header(cols.opsys)}));
        return;
    }
    if (pass != PASS_ROW) return;
    const MACH_STATUS_SHORT &r = *rec;
    // The format is chosen from the load as reported and the value is capped afterwards. A load of
    // -1 takes two decimals and prints 0.00, and anything above 99999 prints as 99999.
    const std::string load = dbl(p_ndec(r.load_avg), p_dmax(r.load_avg, 99999));
    line(join({cell(cols.name, r.name), cell(cols.scs, ShortenState(r.schedd_state.c_str())),
               cell(cols.inq, num("%lld", p_imax(r.inq, 999999)), 1),
               cell(cols.act, num("%lld", p_imax(r.act, 999999)), 1),
               cell(cols.sts, ShortenState(r.startd_state.c_str())), cell(cols.ldavg, load),
               cell(cols.idle, num("%lld", p_imax(r.idle, 9999)), 1), cell(cols.arch, r.arch),
               cell(cols.opsys, r.opsys)}));
}

void DisplayUser_F_Format(int pass, const int *categories, int count, MACH_STATUS_SHORT *rec) {
    if (!filled) init_default_disp_recs();
    if (pass == PASS_MEASURE) {
        resize_disp_rec(&cols.fn, rec->name.c_str());
        return;
    }
    std::vector<std::string> cells;
    for (int i = 0; i < count; ++i) {
        DISPLAY_RECORD *col = fColumn(categories[i]);
        // A category without a column is skipped for the header and the rows alike, so headings
        // and values stay aligned.
        if (!col) continue;
        if (pass == PASS_HEADER)
            cells.push_back(header(*col));
        else if (pass == PASS_ROW)
            cells.push_back(cell(*col, fCell(categories[i], *rec)));
    }
    // Any other pass, such as the separator, prints nothing in this format.
    if (pass == PASS_HEADER || pass == PASS_ROW) line(join(cells));
}

void DisplayUser_R_Format(const int *categories, int count, MACH_STATUS_SHORT *rec) {
    if (!rec) return;
    std::string text;
    for (int i = 0; i < count; ++i) text += rCell(categories[i], *rec) + "!";
    // Every value is followed by "!", and the last one is removed here, so three categories give
    // "a!b!c". With no categories the output is an empty line.
    if (!text.empty()) text.pop_back();
    line(text);
}

void DisplayMachineResourceFormat(int pass, MACH_STATUS_SHORT *rec) {
    if (!filled) init_default_disp_recs();
    constexpr size_t kNameBuffer = 128;
    switch (pass) {
    case PASS_MEASURE:
        // The decorated name is measured, not the plain one, so a "#" or a shortened name counts
        // with the width it will have in its row.
        resize_disp_rec(&cols.resMachine, decoratedName(*rec, kNameBuffer).c_str());
        return;
    case PASS_HEADER:
        line(join({header(cols.resMachine), header(cols.resources)}));
        return;
    case PASS_SEPARATOR: {
        const char *unit = Catalog::text(kSet, 212, "-");
        string a, b;
        print_separator(a, &cols.resMachine, unit);
        print_separator(b, &cols.resources, unit);
        line(join({a.c_str(), b.c_str()}));
        return;
    }
    case PASS_ROW:
        // Remembered for DisplayResourceNotes, which explains the "#" that decoratedName puts on
        // this row.
        if (!rec->startd_avail) some_startd_is_down = 1;
        line(join({cell(cols.resMachine, decoratedName(*rec, kNameBuffer)),
                   cell(cols.resources, rec->resources)}));
        return;
    default: return;
    }
}

void DisplayResourceNotes() {
    bool first = true;
    // Puts one blank line before the first note that applies; when none applies, nothing is
    // printed at all.
    auto note = [&](int number, const char *text) {
        if (first) NewLine();
        first = false;
        dprintfx(D::ALWAYS, kSet, number, "%s", text);
    };
    if (resources_from_startd)
        note(113, "Resources with \"+\" appended to their names have the Total value reported "
                  "from Startd.\n");
    if (resource_generated)
        note(153, "Resources with \"<\" appended to their names were created automatically.\n");
    if (some_startd_is_down)
        note(111, "Tarv_startd daemons of machines with \"#\" appended to their names are down.\n");
}

void DisplayMCMFormat(MACH_STATUS_SHORT *rec) {
    // The heading is printed by a call with a null record, so the caller makes that call before
    // the machines.
    if (!rec) {
        dprintfx(D::ALWAYS, "Machine               MCM details \n");
        dprintfx(D::ALWAYS,
                 "--------------------- -------------------------------------------------\n");
        return;
    }
    dprintfx(D::ALWAYS, "%s\n", decoratedName(*rec, 1024).c_str());
    dprintfx(D::ALWAYS, "%s\n", rec->mcms.c_str());
}

void DisplayLongFormat(MACH_STATUS_LONG *rec) {
    if (!rec) {
        dprintfx(D::ALWAYS, kSet, 74, "%s", kSeparator);
        return;
    }
    const MACH_STATUS_LONG &r = *rec;
    // The four helpers differ in the type they pass on, because the value goes through a variable
    // argument list and must match the conversion in its format. A 64-bit count therefore needs
    // ll, not d.
    auto s = [](int number, const char *fmt, const std::string &v) {
        dprintfx(D::ALWAYS, kSet, number, fmt, v.c_str());
    };
    auto d = [](int number, const char *fmt, int v) { dprintfx(D::ALWAYS, kSet, number, fmt, v); };
    auto f = [](int number, const char *fmt, double v) {
        dprintfx(D::ALWAYS, kSet, number, fmt, v);
    };
    auto ll = [](int number, const char *fmt, long long v) {
        dprintfx(D::ALWAYS, kSet, number, fmt, v);
    };
    // Turns a number of pages into bytes with the machine's own page size: 4 pages of 16777216
    // bytes give "64.000 mb". Without a valid page size the result is "0", and a negative count is
    // taken as 0.
    auto pages = [&](int64_t count) {
        return r.large_page_size <= 0 ? std::string("0")
                                      : abbreviatedBytes(r.large_page_size * (count < 0 ? 0 : count));
    };
    // The numbers pick messages from the catalog set and need not ascend. The order of the lines
    // is the order of these calls.
    s(8, "Name                = %1$s\n", r.name);
    s(9, "Machine             = %1$s\n", r.machine);
    s(10, "Arch                = %1$s\n", r.arch);
    s(11, "OpSys               = %1$s\n", r.opsys);
    s(116, "VirtualMemory       = %1$s\n", kb(r.virtual_memory));
    s(117, "Disk                = %1$s\n", kb(r.disk));
    d(16, "KeyboardIdle        = %1$d\n", r.keyboard_idle);
    s(118, "Tmp                 = %1$s\n", kb(r.tmp));
    f(18, "LoadAvg             = %1$f\n", r.load_avg);
    s(19, "ConfiguredClasses   = %1$s\n", r.classes);
    s(23, "Pool                = %1$s\n", r.pool);
    s(92, "FabricConnectivity  = %1$s\n", r.connectivity);
    s(24, "Adapter             = %1$s\n", r.adapter);
    s(25, "Feature             = %1$s\n", r.feature);
    d(26, "Max_Starters        = %1$d\n", r.max_starters);
    d(245, "Max_Dstg_Starters   = %1$d\n", r.max_dstg_starters);
    d(131, "Prestarted_Starters = %1$d\n", r.prestarted_starters);
    s(130, "Total Memory        = %1$s\n", mb(r.total_memory));
    s(119, "Memory              = %1$s\n", mb(r.memory));
    s(120, "FreeRealMemory      = %1$s\n", mb(r.free_real_memory));
    // A missing page size reads "undefined" on this line, whereas the two amounts below then read
    // "0".
    s(127, "LargePageSize       = %1$s\n",
      r.large_page_size <= 0 ? std::string("undefined") : abbreviatedBytes(r.large_page_size));
    s(128, "LargePageMemory     = %1$s\n", pages(r.large_page_count));
    s(129, "FreeLargePageMemory = %1$s\n", pages(r.large_page_free));
    ll(121, "PagesFreed          = %1$lld\n", r.pages_freed);
    ll(122, "PagesScanned        = %1$lld\n", r.pages_scanned);
    ll(123, "PagesPagedIn        = %1$lld\n", r.pages_paged_in);
    ll(124, "PagesPagedOut       = %1$lld\n", r.pages_paged_out);
    s(98, "ConsumableResources = %1$s\n", r.resources);
    s(28, "ConfigTimeStamp     = %1$s\n", timeText(r.config_time_stamp));
    d(29, "Cpus                = %1$d\n", r.cpus);
    dprintfx(D::ALWAYS, "RSetSupportType     = %s\n", r.rset.c_str());
    // The line appears for this exact value only; the first call has no newline, so the two calls
    // make up one line.
    if (r.rset == "RSET_MCM_AFFINITY") {
        dprintfx(D::ALWAYS, "Mcms                = ");
        dprintfx(D::ALWAYS, "%s\n", r.mcms.c_str());
    }
    f(30, "Speed               = %1$f\n", r.speed);
    s(31, "Subnet              = %1$s\n", r.subnet);
    f(32, "MasterMachPriority  = %1$f\n", r.master_mach_priority);
    d(33, "CustomMetric        = %1$d\n", r.custom_metric);
    d(34, "StartdAvail         = %1$d\n", r.startd_avail);
    s(35, "State               = %1$s\n", r.state);
    s(36, "EnteredCurrentState = %1$s\n", timeText(r.entered_current_state));
    s(37, "START               = %1$s\n", r.start);
    s(38, "SUSPEND             = %1$s\n", r.suspend);
    s(39, "CONTINUE            = %1$s\n", r.cont);
    s(40, "VACATE              = %1$s\n", r.vacate);
    s(41, "KILL                = %1$s\n", r.kill);
    s(82, "Machine Mode        = %1$s\n", r.machine_mode);
    d(43, "ScheddAvail         = %1$d\n", r.schedd_avail);
    s(44, "ScheddState         = %1$s\n", r.schedd_state);
    d(45, "ScheddRunning       = %1$d\n", r.running);
    d(46, "Pending             = %1$d\n", r.pending);
    d(47, "Starting            = %1$d\n", r.starting);
    d(48, "Idle                = %1$d\n", r.idle);
    d(49, "Unexpanded          = %1$d\n", r.unexpanded);
    d(50, "Held                = %1$d\n", r.held);
    d(51, "Removed             = %1$d\n", r.removed);
    d(52, "RemovedPending      = %1$d\n", r.removed_pending);
    d(53, "Completed           = %1$d\n", r.completed);
    d(54, "TotalJobs           = %1$d\n", r.total_jobs);
    s(132, "Running Steps       = %1$s\n", r.running_steps);
    s(211, "SMT                 = %1$s\n", r.smt);
    s(251, "Region              = %1$s\n", r.region);
    s(55, "TimeStamp           = %1$s\n", timeText(r.time_stamp));
    // An interval of 0 leaves out both lines, the retries included.
    if (r.hb_interval != 0) {
        d(247, "AdapterHBInterval   = %1$d\n", r.hb_interval);
        d(248, "AdapterHBRetries    = %1$d\n", r.hb_retries);
    }
}

void DisplayAdapterLongFormat(ADAPTER_STATUS_LONG *rec) {
    if (!rec) {
        dprintfx(D::ALWAYS, kSet, 74, "%s", kSeparator);
        return;
    }
    dprintfx(D::ALWAYS, "%s\n", rec->name.c_str());
    // A machine without adapters still gets its name line, followed by the message that none are
    // available.
    if (!rec->adapters.empty())
        dprintfx(D::ALWAYS, "%s\n", rec->adapters.c_str());
    else
        dprintfx(D::ALWAYS, kSet, 250, "%s", "No adapters are available.\n\n");
}

void DisplayRegionFormat(REGION_STATUS *rec) {
    if (!rec) {
        dprintfx(D::ALWAYS, kSet, 74, "%s", kSeparator);
        return;
    }
    // This line carries no catalog number, so its text is the same in every language.
    dprintfx(D::ALWAYS, "%s: %s\n", rec->name.c_str(), rec->active_regmgr.c_str());
}

void NewLine() { line(""); }

void DisplaySummary(const std::vector<MACH_STATUS_SUMMARY> &machines,
                    const std::vector<ARCH_OPSYS_SUMMARY> &archs,
                    const std::vector<std::string> &extra, const std::string &resourceManager,
                    const std::string &activeResd) {
    int m = 0, j = 0, t = 0;
    for (size_t i = 0; i < archs.size(); ++i) {
        const ARCH_OPSYS_SUMMARY &a = archs[i];
        // Only the first entry may be left out for having no machines. A later entry with a count
        // of 0 is printed, and adds nothing to the totals.
        if (i == 0 && a.machines == 0) continue;
        dprintfx(D::ALWAYS, kSet, 232,
                 "%1$-22.22s  %2$5d machines  %3$5d  jobs  %4$5d  running tasks\n", a.key.c_str(),
                 a.machines, a.jobs, a.tasks);
        m += a.machines;
        j += a.jobs;
        t += a.tasks;
    }
    dprintfx(D::ALWAYS, kSet, 233,
             "Total Machines          %1$5d machines  %2$5d  jobs  %3$5d  running tasks\n", m, j, t);
    NewLine();
    // Differing names mean that another machine is serving than the one configured, and the two
    // lines then name both. The comparison is exact, so both names must be spelt alike to count as
    // the same.
    if (activeResd != resourceManager) {
        dprintfx(D::ALWAYS, "The Resource Manager is defined on %1$s, but is unusable\n",
                 resourceManager.c_str());
        dprintfx(D::ALWAYS, "Alternate Resource Manager is serving from %s\n", activeResd.c_str());
        NewLine();
    } else {
        dprintfx(D::ALWAYS, "The Resource Manager is defined on %1$s\n\n", activeResd.c_str());
    }
    std::vector<std::string> submitOnly, absent;
    for (const MACH_STATUS_SUMMARY &e : machines) {
        // Submit-only is tested first, so such a machine is not reported absent even if it was not
        // seen. The active Resource Manager's machine is not counted as absent either.
        if (e.submit_only)
            submitOnly.push_back(e.name);
        else if (!e.seen && e.name != activeResd)
            absent.push_back(e.name);
    }
    if (!submitOnly.empty()) {
        if (submitOnly.size() == 1)
            dprintfx(D::ALWAYS, kSet, 78, "The following machine is marked SUBMIT_ONLY\n");
        else
            dprintfx(D::ALWAYS, kSet, 79, "The following machines are marked SUBMIT_ONLY\n");
        for (const std::string &n : submitOnly) line(n);
        NewLine();
    }
    if (!absent.empty()) {
        // One machine and several have separate messages, because only the plural text carries a
        // count.
        if (absent.size() == 1)
            dprintfx(D::ALWAYS, kSet, 80, "The following machine is absent\n");
        else
            dprintfx(D::ALWAYS, kSet, 81, "The following %1$d machines are marked absent\n",
                     static_cast<int>(absent.size()));
        for (const std::string &n : absent) line(n);
        NewLine();
    } else {
        // Depends on the absent list alone, so it is also printed when submit-only machines were
        // listed above.
        dprintfx(D::ALWAYS, kSet, 2, "All machines on the machine_list are present.\n");
    }
    // These machines are not part of the absence test, so this section can follow either outcome.
    if (!extra.empty()) {
        NewLine();
        if (extra.size() == 1)
            dprintfx(D::ALWAYS, kSet, 83,
                     "The following machine is present, but not on the machine_list.\n");
        else
            dprintfx(D::ALWAYS, kSet, 84,
                     "The following %1$d machines are present, but not on the machine_list.\n",
                     static_cast<int>(extra.size()));
        for (const std::string &n : extra) line(n);
    }
}
