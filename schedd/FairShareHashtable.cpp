/*
 * Keeps usage totals per user and per group in memory, and in a queue file when one is set. An
 * ended step becomes a small table of its own, which do_add can merge into another; the changed
 * entries come back as copies, write stores them and waitStored waits until they are durable.
 * Apart from the destructor, the methods that read or change the entries take no lock themselves:
 * where threads share a table, the caller brackets them with lockForWrite and unlock.
 */
#include "schedd/FairShareHashtable.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/model/Rusage.h"
#include "runtime/model/Step.h"
#include "runtime/store/FairShareQueue.h"
#include "runtime/stream/ZqStream.h"

namespace {
constexpr uint64_t kFairShare = 0x2000000000ULL;
}  // namespace

FairShareHashtable::FairShareHashtable(const char *name)
    : name_(name && *name ? name : "NewTable") {
    entries_.reserve(47);
    dprintfx(kFairShare, "FAIRSHARE: FairShareHashtable %s has been created.\n", name_.c_str());
}

FairShareHashtable::~FairShareHashtable() {
    const string label = name_ + " Destructor";
    lockForWrite(label.c_str());
    entries_.clear();
    unlock(label.c_str());
}

void FairShareHashtable::lockForWrite(const char *label) {
    dprintfx(D::LOCKS, "FAIRSHARE: %s: Attempting to lock FairShareHashtable %s for write, value = %d\n",
             label, name_.c_str(), lock_.value());
    lock_.p();
    dprintfx(D::LOCKS, "FAIRSHARE: %s: Got FairShareHashtable write lock, value = %d\n", label,
             lock_.value());
}

void FairShareHashtable::unlock(const char *label) {
    dprintfx(D::LOCKS, "FAIRSHARE: %s: Releasing lock on FairShareHashtable %s , value = %d\n",
             label, name_.c_str(), lock_.value());
    lock_.v();
}

// The prefix keeps a user and a group of the same name apart: "ops" becomes U:ops or G:ops. The
// table and the queue file use the same key, so the two must change together.
string FairShareHashtable::keyOf(int kind, const string &name) {
    return string(kind == FairShareData::GROUP ? "G:" : "U:") + name;
}

namespace {
std::unique_ptr<FairShareData> copyOf(const FairShareData &d) {
    auto copy = std::make_unique<FairShareData>(d.name, d.kind);
    copy->cpuUsage = d.cpuUsage;
    copy->bgUsage = d.bgUsage;
    copy->timeStamp = d.timeStamp;
    return copy;
}
}  // namespace

// Usage is summed and the later time stamp wins: 100 seconds stamped 500 plus 20 stamped 400 gives
// 120 stamped 500. The other table is read without taking its lock, so no other thread may change
// it meanwhile.
std::vector<std::unique_ptr<FairShareData>> FairShareHashtable::do_add(FairShareHashtable &other,
                                                                       const char *) {
    std::vector<std::unique_ptr<FairShareData>> changed;
    for (auto &[key, data] : other.entries_) {
        auto &mine = entries_[key];
        if (!mine) mine = std::make_unique<FairShareData>(data->name, data->kind);
        mine->cpuUsage += data->cpuUsage;
        mine->bgUsage += data->bgUsage;
        if (data->timeStamp > mine->timeStamp) mine->timeStamp = data->timeStamp;
        changed.push_back(copyOf(*mine));
    }
    return changed;
}

void FairShareHashtable::insert(std::unique_ptr<FairShareData> data) {
    // std::move is only a cast here: data gives up its entry inside the assignment, after the key
    // has been built from it. A pointer that find gave out for a replaced entry dangles from then
    // on.
    entries_[keyOf(data->kind, data->name).c_str()] = std::move(data);
}

const FairShareData *FairShareHashtable::find(int kind, const string &name) const {
    auto it = entries_.find(keyOf(kind, name).c_str());
    return it == entries_.end() ? nullptr : it->second.get();
}

int FairShareHashtable::readFairShareQueue() {
    if (!queue_) return 0;
    return queue_->scan([this](const string &, Element *e) {
        // Each scanned element belongs to this callback: a fair-share entry goes to the table,
        // anything else is deallocated.
        auto *data = dynamic_cast<FairShareData *>(e);
        if (!data) {
            if (e) e->deallocate();
            return 0;
        }
        insert(std::unique_ptr<FairShareData>(data));
        return 1;
    });
}

bool FairShareHashtable::write(const std::vector<std::unique_ptr<FairShareData>> &entries,
                               JobQueue::Pending &last) {
    if (!queue_) return false;
    bool wrote = false;
    for (const auto &entry : entries) {
        const FairShareData &d = *entry;
        JobQueue::Pending pending;
        if (queue_->store(keyOf(d.kind, d.name), *entry, &pending) != 0) {
            // Saved at once, because logging may change errno. The failed entry is skipped and the
            // others are still written.
            const int e = errno;
            dprintfx(D::ALWAYS, "FAIRSHARE_WARNING: Cannot store %s in %s, errno = %d (%s)\n",
                     d.name.c_str(), name_.c_str(), e, strerror(e));
            continue;
        }
        // Later writes have higher numbers: the last covers the others.
        last = pending;
        wrote = true;
    }
    return wrote;
}

// Touches no entries, so the table lock need not be held during the wait.
void FairShareHashtable::waitStored(const JobQueue::Pending &last) {
    if (!queue_ || queue_->waitDurable(last) == 0) return;
    const int e = errno;
    dprintfx(D::ALWAYS, "FAIRSHARE_WARNING: Cannot make the entries of %s durable, errno = %d (%s)\n",
             name_.c_str(), e, strerror(e));
}

int FairShareHashtable::encode(ZqStream &s) {
    int n = count();
    if (!s.route(n)) return 0;
    // The keys are not sent, since insert rebuilds each from the entry's kind and name on the
    // reading side; the order of the entries does not matter either.
    for (auto &[key, data] : entries_) {
        Element *e = data.get();
        if (!s.route(e)) return 0;
    }
    return 1;
}

int FairShareHashtable::decode(ZqStream &s) {
    int n = 0;
    if (!s.route(n) || n < 0) return 0;
    // The entries come one by one: none is made before its bytes arrive.
    for (int i = 0; i < n; ++i) {
        Element *e = nullptr;
        if (!Element::route_decode(s, e) || !e) return 0;
        auto *data = dynamic_cast<FairShareData *>(e);
        if (!data) {
            e->deallocate();
            return 0;
        }
        insert(std::unique_ptr<FairShareData>(data));
    }
    return 1;
}

bool FairShareHashtable::do_clear_db(JobQueue::Pending &last) {
    // Memory is emptied first and stays empty even when there is no queue or clearing it fails.
    entries_.clear();
    if (!queue_) return false;
    JobQueue::Pending cleared;
    if (queue_->clear(&cleared) != 0) {
        const int e = errno;
        dprintfx(D::ALWAYS, "FAIRSHARE_WARNING: Cannot clear %s, errno = %d (%s)\n", name_.c_str(), e,
                 strerror(e));
        return false;
    }
    if (cleared.seq == 0) return false;  // the file held no entry
    last = cleared;
    return true;
}

std::vector<std::unique_ptr<FairShareData>> FairShareHashtable::copies() const {
    std::vector<std::unique_ptr<FairShareData>> out;
    for (const auto &[key, data] : entries_) out.push_back(copyOf(*data));
    return out;
}

std::unique_ptr<FairShareHashtable> getFairShareData(Step &step, const char *) {
    auto table = std::make_unique<FairShareHashtable>(step.id().c_str());
    const rusage &ru = step.usageTotal().ru;
    // Seconds and microseconds are summed apart: 2.6 s of user time and 1.7 s of system time give
    // 3 + 1300000 / 1e6 = 4.3.
    const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    const int64_t when = step.completionTime() > 0 ? step.completionTime() : time(nullptr);
    // Owner and group are each charged the full time, not a share of it. An empty name, as the
    // owner's is for a step without a job, makes no entry.
    auto charge = [&](int kind, const string &name) {
        if (name.empty()) return;
        auto d = std::make_unique<FairShareData>(name, kind);
        d->cpuUsage = cpu;
        d->timeStamp = when;
        table->insert(std::move(d));
    };
    charge(FairShareData::USER, step.job() ? step.job()->userName() : string());
    charge(FairShareData::GROUP, step.stepVars().group);
    return table;
}
