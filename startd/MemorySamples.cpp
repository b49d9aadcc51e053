/*
 * Samples memory, swap and large-page figures from /proc and turns them into checked values and
 * paging rates. read_proc_fs() has to come first: it swaps the two sample slots, fills the newest
 * and marks it valid only once both sources have parsed. The calc methods then work from the slots
 * without touching the files. Sizes and counts need only the newest sample, while the rates need
 * both to be valid. Nothing here locks, so callers on several threads have to take turns.
 */
#include "startd/MemorySamples.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "runtime/base/Log.h"
#include "startd/StarterTable.h"

namespace {
constexpr uint64_t kMeasureFlag = 0x20000;
constexpr int kLineBytes = 1024;
constexpr int kStatLines = 100;

struct MeminfoField {
    const char *prefix;
    // The member pointer lets one loop in readMeminfo store a value into whichever field its
    // prefix selects.
    int64_t MemorySamples::Sample::*field;
};
using S = MemorySamples::Sample;
// Matched by prefix, the first that fits; "SwapTotal" carries no colon.
constexpr MeminfoField meminfo_fields[] = {
    {"MemTotal:", &S::totalRealKb},         {"MemFree:", &S::freeRealKb},
    {"SwapTotal", &S::totalVirtKb},         {"SwapFree:", &S::freeVirtKb},
    {"Hugepagesize:", &S::largePageSizeKb}, {"HugePages_Total:", &S::largePageCount},
    {"HugePages_Free:", &S::largePagesFree},
};

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// One line of at most kLineBytes - 1 bytes; the rest of a longer line is
// passed over, so that it never reads as a line of its own.
bool readLine(FILE *f, char (&line)[kLineBytes]) {
    if (!fgets(line, sizeof line, f)) return false;
    size_t n = strlen(line);
    if (n > 0 && line[n - 1] == '\n') {
        line[n - 1] = '\0';
        return true;
    }
    // A last line without a newline comes here too; fgetc then meets the end of the file at once
    // and the line is kept.
    int c;
    while ((c = fgetc(f)) != EOF && c != '\n') {
    }
    return true;
}

// The word after the first one, as a whole number that fits.
bool secondNumber(const char *text, int64_t &out) {
    // For "MemTotal:  2048 kB" this stops after the colon, the next step skips the blanks, and
    // strtoll ends at the blank before kB with 2048.
    const char *p = text + strcspn(text, " \t");
    p += strspn(p, " \t");
    if (*p == '\0') return false;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(p, &end, 10);
    // Refuses a word without digits, a number out of range and a number with something glued to
    // it, such as "12x".
    if (end == p || errno == ERANGE || (*end != '\0' && *end != ' ' && *end != '\t')) return false;
    out = v;
    return true;
}

bool startsWith(const char *text, const char *prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

timeval timeOfDay() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return tv;
}
}  // namespace

// Created on the first call and never deleted, so the reference stays good until the process ends.
MemorySamples &MemorySamples::instance() {
    static MemorySamples *samples = new MemorySamples(string());
    return *samples;
}

MemorySamples::MemorySamples(const string &root, Clock clock)
    : root_(root), clock_(clock ? std::move(clock) : Clock(timeOfDay)) {}

string MemorySamples::path(const char *file) const {
    return (root_.empty() ? StarterTable::procRoot() : root_) + "/" + file;
}

int MemorySamples::read_proc_fs() {
    static const char *const fn = "int read_proc_fs()";
    const timeval now = clock_();
    if (sampledOnce_) {
        // From 10 s 900000 us to 11 s 200000 us this gives 1000000 - 700000 = 300000, which is
        // under the half second.
        const int64_t since = (static_cast<int64_t>(now.tv_sec) - cur_->seconds) * 1000000 +
                              (now.tv_usec - cur_->microseconds);
        // A negative distance means the clock was set back, and a new sample is taken. A failed
        // sample has its time stamp as well, so a call soon after it returns 0 while
        // newest().valid is still -1.
        if (since >= 0 && since < 500000) return 0;
    }
    sampledOnce_ = true;
    // Swapping the pointers makes the newest sample the old one without a copy. The reset that
    // follows clears the figures of the sample before that and puts valid back to -1, so an early
    // return leaves the slot invalid.
    std::swap(cur_, old_);
    *cur_ = Sample();
    cur_->seconds = static_cast<int32_t>(now.tv_sec);
    cur_->microseconds = static_cast<int32_t>(now.tv_usec);
    if (!readSwapCounters(*cur_)) return -1;
    if (!readMeminfo(*cur_)) return -1;
    cur_->valid = 0;
    dprintfx(kMeasureFlag,
             "%s: total_real_mem: %lld KB, free_real_mem: %lld KB, total_virt_mem: %lld KB, "
             "free_virt_mem: %lld KB large_page_size %lld KB, large_page_count %lld, "
             "large_page_free %lld\n",
             fn, static_cast<long long>(cur_->totalRealKb),
             static_cast<long long>(cur_->freeRealKb), static_cast<long long>(cur_->totalVirtKb),
             static_cast<long long>(cur_->freeVirtKb),
             static_cast<long long>(cur_->largePageSizeKb),
             static_cast<long long>(cur_->largePageCount),
             static_cast<long long>(cur_->largePagesFree));
    return 0;
}

// The "swap" line of /proc/stat; kernels that no longer write it keep the
// same counters as pswpin and pswpout in /proc/vmstat.
bool MemorySamples::readSwapCounters(Sample &s) const {
    static const char *const fn = "int read_proc_fs()";
    char line[kLineBytes];
    {
        File stat(fopen(path("stat").c_str(), "r"));
        if (!stat) {
            dprintfx(D::ALWAYS, "%s: fopen of /proc/stat failed.\n", fn);
            return false;
        }
        // If no swap line turns up within kStatLines lines, control falls through to vmstat. A
        // swap line that does not parse fails the sample instead.
        for (int n = 0; n < kStatLines && readLine(stat.get(), line); ++n) {
            if (!startsWith(line, "swap")) continue;
            unsigned in = 0, out = 0;
            if (sscanf(line, "%*s %u %u", &in, &out) != 2) return false;
            s.pagesSwappedIn = in;
            s.pagesSwappedOut = out;
            return true;
        }
    }
    File vmstat(fopen(path("vmstat").c_str(), "r"));
    if (!vmstat) {
        dprintfx(D::ALWAYS, "%s: fopen of /proc/vmstat failed.\n", fn);
        return false;
    }
    bool in = false, out = false;
    while (readLine(vmstat.get(), line)) {
        // The blank at the end of each prefix keeps out longer names that merely begin the same
        // way.
        const bool isIn = startsWith(line, "pswpin ");
        if (!isIn && !startsWith(line, "pswpout ")) continue;
        int64_t v = 0;
        if (!secondNumber(line, v)) return false;
        // The counters are 32 bits wide; the rates take their difference
        // modulo 2^32.
        (isIn ? s.pagesSwappedIn : s.pagesSwappedOut) = static_cast<uint32_t>(v);
        (isIn ? in : out) = true;
    }
    return in && out;
}

// A meminfo without MemTotal is no sample: the figures of an empty or cut
// file would read as a machine without memory.
bool MemorySamples::readMeminfo(Sample &s) const {
    static const char *const fn = "int read_proc_fs()";
    File meminfo(fopen(path("meminfo").c_str(), "r"));
    if (!meminfo) {
        dprintfx(D::ALWAYS, "%s: fopen of /proc/meminfo failed.\n", fn);
        return false;
    }
    bool total = false;
    char line[kLineBytes];
    while (readLine(meminfo.get(), line)) {
        for (const MeminfoField &f : meminfo_fields) {
            if (!startsWith(line, f.prefix)) continue;
            // One listed field that does not parse fails the whole sample, whereas a missing one
            // other than MemTotal just stays 0.
            if (!secondNumber(line, s.*f.field)) return false;
            if (f.field == &S::totalRealKb) total = true;
            break;
        }
    }
    return total;
}

int64_t MemorySamples::calc_total_config_real_mem() const {
    const int64_t v = kb(cur_->totalRealKb);
    // Rounds kilobytes to the nearest megabyte, since bit 9 stands for 512 KB: 1535 gives 1 and
    // 1536 gives 1 + 1 = 2.
    return (v >> 10) + ((v >> 9) & 1);
}

int64_t MemorySamples::calc_large_page_free() const {
    const int64_t v = cur_->valid == 0 ? cur_->largePagesFree : 0;
    dprintfx(kMeasureFlag, "virt_mem: Number of free Large Page blocks = %lld.\n",
             static_cast<long long>(v));
    return v;
}

int64_t MemorySamples::calc_large_page_count() const {
    const int64_t v = cur_->valid == 0 ? cur_->largePageCount : 0;
    dprintfx(kMeasureFlag, "virt_mem: Total number of configured Large Page blocks = %lld.\n",
             static_cast<long long>(v));
    return v;
}

int64_t MemorySamples::calc_large_page_size() const {
    // Bytes; a size too large to shift reads as none.
    const int64_t kbSize = cur_->valid == 0 ? cur_->largePageSizeKb : 0;
    const int64_t v = kbSize > 0 && kbSize <= (INT64_MAX >> 10) ? kbSize << 10 : 0;
    dprintfx(kMeasureFlag, "virt_mem: Size of a Large Page block = %lld (byte).\n",
             static_cast<long long>(v));
    return v;
}

int64_t MemorySamples::calc_total_large_page_real_mem() const {
    const int64_t size = cur_->largePageSizeKb, count = cur_->largePageCount;
    int64_t product = 0;
    // Pages of 2048 KB times 100 make 204800 KB, and the shift below turns that into 200 MB. An
    // invalid sample, a negative figure or an overflowing product counts as 0.
    if (cur_->valid != 0 || size < 0 || count < 0 ||
        __builtin_mul_overflow(size, count, &product))
        product = 0;
    const int64_t v = product >> 10;
    dprintfx(kMeasureFlag, "virt_mem: Total Large Page real memory = %lld MB\n",
             static_cast<long long>(v));
    return v;
}

uint32_t MemorySamples::calc_pages_paged_in() {
    return pagingRate(&Sample::pagesSwappedIn, firstIn_,
                      "virt_mem: Pages paged in from paging space per second = %u\n");
}

uint32_t MemorySamples::calc_pages_paged_out() {
    return pagingRate(&Sample::pagesSwappedOut, firstOut_,
                      "virt_mem: Pages paged out to paging space per second = %u\n");
}

// Each direction passes its own first-call flag, so asking for one rate does not use up the first
// call of the other. The flag is cleared even when the samples are not valid.
uint32_t MemorySamples::pagingRate(uint32_t Sample::*counter, bool &firstTime, const char *what) {
    if (firstTime) {
        firstTime = false;
        return 0;
    }
    // After a failed read the rates stay 0 until two samples in a row have succeeded.
    if (cur_->valid != 0 || old_->valid != 0) return 0;
    const int64_t s = static_cast<int64_t>(cur_->seconds) - old_->seconds;
    if (counter == &Sample::pagesSwappedIn)
        dprintfx(kMeasureFlag, "%s: seconds_incr=%d\n", "unsigned int calc_pages_paged_in()",
                 static_cast<int>(s));
    if (s < 0) return UINT32_MAX;
    // Unsigned subtraction carries across a counter wrap: from 4294967290 to 10 it gives 16 pages.
    const uint32_t pages = cur_->*counter - old_->*counter;
    uint32_t rate;
    if (s > 999) {
        rate = static_cast<uint32_t>(pages / s);
    } else {
        // The second form borrows a second when the microseconds did not grow. From 10 s 900000 us
        // to 12 s 100000 us it is 1000000 + 100000 + 100000 = 1200000 us, so 600 pages make 500
        // per second.
        const double e = old_->microseconds < cur_->microseconds
                             ? s * 1e6 + (cur_->microseconds - old_->microseconds)
                             : (s - 1) * 1e6 + cur_->microseconds + (1e6 - old_->microseconds);
        // Catches two samples with the same time, which would divide by zero, and a clock that
        // went back within one second, where s is 0 and e negative.
        if (e < 0.000001) return UINT32_MAX;
        rate = static_cast<uint32_t>(static_cast<uint64_t>(pages * 1e6 / e));
    }
    dprintfx(kMeasureFlag, what, rate);
    return rate;
}
