// MemorySamples: the machine's memory, swap and large-page figures and its
// swap counters, sampled from the process file system (PROC_ROOT). Two
// samples are kept, the newest and the one before, so that the paging
// rates can be worked out; /proc is read at most once per half second
// whatever the number of callers.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <functional>

#include "runtime/base/String.h"

class MemorySamples {
  public:
    struct Sample {
        int64_t totalRealKb = 0;
        int64_t freeRealKb = 0;
        int64_t totalVirtKb = 0;
        int64_t freeVirtKb = 0;
        int64_t largePageSizeKb = 0;
        int64_t largePageCount = 0;
        int64_t largePagesFree = 0;
        uint32_t pagesSwappedIn = 0;
        uint32_t pagesSwappedOut = 0;
        int32_t seconds = 0;
        int32_t microseconds = 0;
        // -1 while being taken or after a failed read, 0 once read.
        int valid = -1;
    };
    using Clock = std::function<timeval()>;

    // The daemon's samples, over PROC_ROOT at the time of each sample.
    static MemorySamples &instance();
    // Samples of the files under root; clock gives the time of day (the
    // real one when empty).
    explicit MemorySamples(const string &root, Clock clock = Clock());

    // 0 after a new sample or when the newest is less than 0.5 s old; -1
    // when the files could not be read (the newest sample stays invalid).
    int read_proc_fs();
    const Sample &newest() const { return *cur_; }

    int64_t calc_total_regular_real_mem() const { return kb(cur_->totalRealKb); }
    int64_t calc_total_config_real_mem() const;
    int64_t calc_free_real_mem() const { return kb(cur_->freeRealKb); }
    int64_t calc_total_virt_mem() const { return kb(cur_->totalVirtKb); }
    int64_t calc_free_virt_mem() const { return kb(cur_->freeVirtKb); }
    int64_t calc_large_page_free() const;
    int64_t calc_large_page_count() const;
    int64_t calc_large_page_size() const;
    int64_t calc_total_large_page_real_mem() const;
    // Pages per second between the two samples; 0 on each one's first
    // call, -1 (all bits) when the clock went back.
    uint32_t calc_pages_paged_in();
    uint32_t calc_pages_paged_out();

  private:
    int64_t kb(int64_t v) const { return cur_->valid != 0 || v < 0 ? 0 : v; }
    uint32_t pagingRate(uint32_t Sample::*counter, bool &firstTime, const char *what);
    bool readSwapCounters(Sample &s) const;
    bool readMeminfo(Sample &s) const;
    string path(const char *file) const;

    string root_;
    Clock clock_;
    Sample records_[2];
    Sample *cur_ = &records_[0];
    Sample *old_ = &records_[1];
    bool sampledOnce_ = false;
    bool firstIn_ = true;
    bool firstOut_ = true;
};
