// The jobs of the job queue. A job is kept as one record per step ('S',
// the step's element form) and one job record ('J': the numbers of its
// steps, then the job's element form). Writes put the job record after the
// steps it lists and before the removal of steps it no longer lists, and
// removals take it first, so an interrupted write never leaves a job whose
// listed steps are missing; step records without a job record are dropped
// by the next scan.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/model/Machine.h"
#include "runtime/model/Step.h"
#include "runtime/store/JobQueue.h"
#include "runtime/store/QueueFiles.h"
#include "runtime/store/RecordFrame.h"
#include "runtime/stream/ZqStream.h"

namespace {

constexpr int kJobRecordVersion = 1;

// The step numbers at the head of a job record; the reader is left at the
// job's element form.
bool readStepList(ZqStream &s, std::vector<int> &numbers) {
    int version = 0, count = 0;
    if (!s.route(version) || version != kJobRecordVersion || !s.route(count) || count < 0 ||
        count > Job::kMaxSteps)
        return false;
    numbers.assign(static_cast<size_t>(count), 0);
    for (int &n : numbers)
        if (!s.route(n)) return false;
    return true;
}

uint32_t bigEndian(const char *at) {
    const auto *b = reinterpret_cast<const unsigned char *>(at);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// The step numbers at the head of a stored (framed) job record, read before
// its digest is checked, so that its step records can be fetched while
// another thread checks and decodes it (which reads the list again and
// compares). False when the list is not whole in the record's first
// fragment, or not a list.
bool peekStepList(const char *frame, size_t size, std::vector<int> &numbers) {
    if (size < RecordFrame::kHeaderSize + 12) return false;
    const char *p = frame + RecordFrame::kHeaderSize;
    const size_t fragment = bigEndian(p) & 0x7fffffffu;
    if (fragment > size - RecordFrame::kHeaderSize - 4 || fragment < 8) return false;
    const int version = static_cast<int>(bigEndian(p + 4));
    const int count = static_cast<int>(bigEndian(p + 8));
    if (version != kJobRecordVersion || count < 0 || count > Job::kMaxSteps ||
        8 + 4 * static_cast<size_t>(count) > fragment)
        return false;
    numbers.resize(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) numbers[i] = static_cast<int>(bigEndian(p + 12 + 4 * i));
    return true;
}

Step *stepNumbered(Job &job, int number) {
    JobStep::Cursor cursor = nullptr;
    for (Step *step = job.getFirstJobStep(cursor); step; step = job.getNextJobStep(cursor))
        if (step->number() == number) return step;
    return nullptr;
}

bool contains(const std::vector<int> &numbers, int n) {
    return std::find(numbers.begin(), numbers.end(), n) != numbers.end();
}

// The numbers of the job's steps, in the job's order; false when two
// steps share one (they would share one record).
bool distinctStepNumbers(Job &job, std::vector<int> &numbers) {
    numbers.clear();
    JobStep::Cursor cursor = nullptr;
    for (Step *step = job.getFirstJobStep(cursor); step; step = job.getNextJobStep(cursor)) {
        if (contains(numbers, step->number())) return false;
        numbers.push_back(step->number());
    }
    return true;
}

// The stored step records of the job under key are those of numbers (all
// distinct), no more and no fewer.
bool stepRecordsAre(const QueueFiles &files, int key, const std::vector<int> &numbers) {
    QueueKey::Key stepKey = QueueKey::step(key, 0);
    size_t stored = 0;
    files.eachKeyWithPrefix(QueueKey::stepsOf(key), [&](const char *, size_t size) {
        if (size == stepKey.size()) ++stored;
    });
    if (stored != numbers.size()) return false;
    for (int number : numbers) {
        QueueKey::renumberStep(stepKey, number);
        if (!files.contains(stepKey)) return false;
    }
    return true;
}

}  // namespace

int JobQueue::jobKeyOf(Job &job) {
    return job.jobQueueKey();
}

int JobQueue::storedSteps(const char *function, int key, std::vector<int> &numbers) {
    numbers.clear();
    std::vector<char> payload;
    int found = readRecord(function, QueueKey::job(key), payload);
    if (found <= 0) return found;
    auto s = reader(std::move(payload));
    if (!s || !readStepList(*s, numbers)) {
        errno = EIO;
        return -1;
    }
    return 1;
}

int JobQueue::listedOrFoundSteps(const char *function, int key, std::vector<int> &numbers) {
    int found = storedSteps(function, key, numbers);
    if (found >= 0) return found;
    if (errno != EIO) return -1;  // an access failure, reported
    // A job record that cannot be read: whatever step records the key has.
    std::vector<QueueKey::Key> keys;
    if (readKeys(function, keys) != 0) return -1;
    numbers.clear();
    for (const QueueKey::Key &k : keys) {
        int jobKey = 0, number = 0;
        if (QueueKey::stepOf(k, jobKey, number) && jobKey == key) numbers.push_back(number);
    }
    return 1;
}

bool JobQueue::jobRecordWrite(Job &job, int key, const std::vector<int> &numbers, Write &out) {
    Payload p;
    out.key = QueueKey::job(key);
    int version = kJobRecordVersion;
    int count = static_cast<int>(numbers.size());
    bool ok = p.stream().route(version) && p.stream().route(count);
    for (int n : numbers) ok = ok && p.stream().route(n);
    return ok && p.stream().route(&job) && p.finish(out.payload);
}

int JobQueue::writeJob(const char *function, Job &job, const std::vector<int> &oldSteps,
                       Pending *pending, const StoredCheck &stored) {
    int key = jobKeyOf(job);
    std::vector<Write> writes;
    std::vector<int> numbers;
    if (!distinctStepNumbers(job, numbers)) {
        errno = EINVAL;
        return -1;
    }
    JobStep::Cursor cursor = nullptr;
    for (Step *step = job.getFirstJobStep(cursor); step; step = job.getNextJobStep(cursor)) {
        Payload p;
        Write w;
        w.key = QueueKey::step(key, step->number());
        if (!p.stream().route(step) || !p.finish(w.payload)) {
            errno = EINVAL;
            return -1;
        }
        writes.push_back(std::move(w));
    }
    Write w;
    if (!jobRecordWrite(job, key, numbers, w)) {
        errno = EINVAL;
        return -1;
    }
    writes.push_back(std::move(w));
    // Dropped steps go after the job record that no longer lists them.
    for (int old : oldSteps)
        if (!contains(numbers, old)) {
            Write dropped;
            dropped.key = QueueKey::step(key, old);
            dropped.remove = true;
            writes.push_back(std::move(dropped));
        }
    return writeRecords(function, std::move(writes), pending, stored);
}

int JobQueue::store(Job &job, int replace, Pending *pending) {
    static const char *const fn = "int JobQueue::store(Job&, int)";
    int key = jobKeyOf(job);
    if (key < 1) {
        errno = EINVAL;
        return -1;
    }
    if (!replace) {
        // Never over a job stored under the key: the index tells, under
        // the lock the job is written in, so two stores of one key at once
        // cannot both find it free, and nothing is read back.
        const QueueKey::Key jobKey = QueueKey::job(key);
        bool taken = false;
        int rc = writeJob(fn, job, {}, pending, [&](const QueueFiles &files) {
            taken = files.contains(jobKey);
            return !taken;
        });
        if (rc != 0 && taken) errno = EEXIST;
        return rc;
    }
    std::vector<int> old;
    if (listedOrFoundSteps(fn, key, old) < 0) return -1;
    return writeJob(fn, job, old, pending);
}

int JobQueue::update(Job &job, Pending *pending) {
    static const char *const fn = "int JobQueue::update(Job&)";
    int key = jobKeyOf(job);
    if (key < 1) {
        errno = EINVAL;
        return -1;
    }
    std::vector<int> old;
    if (listedOrFoundSteps(fn, key, old) < 0) return -1;
    return writeJob(fn, job, old, pending);
}

int JobQueue::updateJobRecord(Job &job, Pending *pending) {
    // Its failures are the update's.
    static const char *const fn = "int JobQueue::update(Job&)";
    int key = jobKeyOf(job);
    std::vector<int> numbers;
    if (key < 1 || !distinctStepNumbers(job, numbers)) {
        errno = EINVAL;
        return -1;
    }
    std::vector<Write> writes(1);
    if (!jobRecordWrite(job, key, numbers, writes[0])) {
        errno = EINVAL;
        return -1;
    }
    // The stored job record lists exactly the steps that have records (a
    // write puts both under one hold of the lock), so the index tells
    // what it lists, without reading it back. With the same steps stored,
    // the new record goes after the steps it lists and drops none.
    const QueueKey::Key jobKey = QueueKey::job(key);
    bool sameSteps = true;
    int rc = writeRecords(fn, std::move(writes), pending, [&](const QueueFiles &files) {
        sameSteps = files.contains(jobKey) && stepRecordsAre(files, key, numbers);
        return sameSteps;
    });
    if (rc == 0 || sameSteps) return rc;
    return update(job, pending);
}

int JobQueue::update(Step &step, Pending *pending) {
    static const char *const fn = "int JobQueue::update(Step&)";
    Job *job = step.job();
    if (!job) {
        errno = EINVAL;
        return -1;
    }
    int key = jobKeyOf(*job);
    const QueueKey::Key stepKey = QueueKey::step(key, step.number());
    std::vector<Write> writes(1);
    writes[0].key = stepKey;
    Payload p;
    if (!p.stream().route(&step) || !p.finish(writes[0].payload)) {
        errno = EINVAL;
        return -1;
    }
    // The job's record lists exactly the steps that have records (a write
    // puts both under one hold of the lock), so the index tells whether the
    // step is stored, without reading the job's record back.
    const QueueKey::Key jobKey = QueueKey::job(key);
    return writeRecords(fn, std::move(writes), pending, [&](const QueueFiles &files) {
        return files.contains(jobKey) && files.contains(stepKey);
    });
}

int JobQueue::removeKey(const char *function, int key, Pending *pending) {
    std::vector<int> numbers;
    if (listedOrFoundSteps(function, key, numbers) < 0) return -1;
    std::vector<Write> writes(1);
    writes[0].key = QueueKey::job(key);
    writes[0].remove = true;
    for (int n : numbers) {
        Write w;
        w.key = QueueKey::step(key, n);
        w.remove = true;
        writes.push_back(std::move(w));
    }
    return writeRecords(function, std::move(writes), pending);
}

int JobQueue::terminate(Job &job, Pending *pending) {
    return removeKey("int JobQueue::terminate(Job&)", jobKeyOf(job), pending);
}

int JobQueue::clearJobQueueKey(int key) {
    if (key < 1) return 0;
    return removeKey("int JobQueue::clearJobQueueKey(int)", key);
}

int JobQueue::fetchJobFramesLocked(int key, Frame &job, std::vector<int> &numbers,
                                   std::vector<Frame> &steps) {
    const QueueKey::Key jobKey = QueueKey::job(key);
    int found = db_->view(jobKey, job.data, job.size, job.copy);
    if (found != 1) return found;
    std::vector<int> listed;
    if (!peekStepList(job.data, job.size, listed)) {
        std::vector<char> payload;
        std::unique_ptr<NetRecordStream> s;
        if (!RecordFrame::open(jobKey, job.data, job.size, payload) ||
            !(s = reader(std::move(payload))) || !readStepList(*s, listed)) {
            errno = EIO;
            return -1;
        }
    }
    QueueKey::Key stepKey = QueueKey::step(key, 0);
    for (int number : listed) {
        QueueKey::renumberStep(stepKey, number);
        Frame step;
        found = db_->view(stepKey, step.data, step.size, step.copy);
        if (found == -1) return -1;
        if (found != 1) {
            errno = EIO;
            return -1;
        }
        numbers.push_back(number);
        steps.push_back(std::move(step));
    }
    return 1;
}

Job *JobQueue::decodeJob(int key, const Frame &jobFrame, std::span<const int> numbers,
                         std::span<const Frame> stepFrames) {
    std::unique_ptr<NetRecordStream> s =
        frameReader(QueueKey::job(key), jobFrame.data, jobFrame.size);
    std::vector<int> listed;
    if (!s || !readStepList(*s, listed) ||
        !std::equal(listed.begin(), listed.end(), numbers.begin(), numbers.end()))
        return nullptr;
    Element *e = nullptr;
    if (!Element::route_decode(*s, e)) return nullptr;
    Job *job = dynamic_cast<Job *>(e);
    if (!job) {
        e->deallocate();
        return nullptr;
    }
    for (size_t i = 0; i < numbers.size(); ++i) {
        bool read = false;
        std::unique_ptr<NetRecordStream> r =
            frameReader(QueueKey::step(key, numbers[i]), stepFrames[i].data, stepFrames[i].size);
        if (r) {
            r->updateMode = 0;  // the stored step replaces what the job record held
            Element *into = stepNumbered(*job, numbers[i]);
            if (into) {
                read = Element::route_decode(*r, into);
            } else if (Element::route_decode(*r, into)) {
                if (Step *step = dynamic_cast<Step *>(into)) {
                    job->addStep(step);
                    read = true;
                } else {
                    into->deallocate();
                }
            }
        }
        if (!read) {
            job->deallocate();
            return nullptr;
        }
    }
    return job;
}

namespace {
// One stored job on its way from the files to its object.
struct ScannedJob {
    enum State { ABSENT, DAMAGED, FETCHED } state = ABSENT;
    int key = 0;
    // Its steps' numbers and records in the scan's lists of all of them.
    size_t firstStep = 0, steps = 0;
    Job *job = nullptr;
    std::atomic<bool> decoded{false};
};

// Decodes the jobs read, each once, on threads of their own and on the
// caller's while it waits for the next job to hand over; the caller hands
// them over in order as they are done. Records copied out of the files
// were allocated by the caller's thread and are freed by it, so no thread
// frees another's memory (that takes the allocator's lock of the other
// thread's arena, and the threads then queue on it).
class ScanDecoders {
  public:
    static constexpr size_t kJobsPerDecoder = 2048;

    ScanDecoders(std::vector<ScannedJob> &jobs, bool registerUnknownMachines,
                 const std::function<Job *(size_t)> &decode)
        : jobs_(jobs), registerUnknownMachines_(registerUnknownMachines), decode_(decode) {
        unsigned cores = std::thread::hardware_concurrency();
        size_t wanted = std::min<size_t>(cores > 2 ? cores - 1 : 0, 8);
        wanted = std::min(wanted, jobs.size() / kJobsPerDecoder);
        for (size_t i = 0; i < wanted; ++i) {
            try {
                threads_.emplace_back([this] {
                    std::optional<Machine::RegisterUnknownMachines> keep;
                    if (registerUnknownMachines_) keep.emplace();
                    while (decodeOne()) {
                    }
                });
            } catch (const std::system_error &) {
                break;  // fewer decoders; the caller's thread decodes too
            }
        }
    }
    ~ScanDecoders() {
        stop_ = true;
        for (std::thread &t : threads_) t.join();
    }

    // Waits until job i is decoded, decoding others meanwhile.
    void await(size_t i) {
        while (!jobs_[i].decoded.load(std::memory_order_acquire)) {
            std::optional<Machine::RegisterUnknownMachines> keep;
            if (registerUnknownMachines_) keep.emplace();
            if (!decodeOne()) std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    }

  private:
    // Decodes the next job nobody took yet; false when none is left.
    bool decodeOne() {
        if (stop_) return false;
        const size_t i = next_.fetch_add(1);
        if (i >= jobs_.size()) return false;
        ScannedJob &j = jobs_[i];
        if (j.state == ScannedJob::FETCHED) j.job = decode_(i);
        j.decoded.store(true, std::memory_order_release);
        return true;
    }

    std::vector<ScannedJob> &jobs_;
    const bool registerUnknownMachines_;
    const std::function<Job *(size_t)> &decode_;
    std::atomic<size_t> next_{0};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};
}  // namespace

int JobQueue::scan(const std::function<int(Job *)> &callback) {
    return scan(callback, Machine::registeringUnknownMachines());
}

int JobQueue::scan(const std::function<int(Job *)> &callback, bool registerUnknownMachines) {
    static const char *const fn = "int JobQueue::scan(int (*)(Job*))";
    resetDamaged();
    std::vector<QueueKey::Key> keys;
    if (readKeys(fn, keys) != 0) return -1;
    // Flat lists rather than a node or a block per job: what the scan
    // leaves behind leaves no holes among the objects of the jobs.
    std::vector<int> jobKeys;
    std::vector<std::pair<int, int>> stepKeys;
    for (const QueueKey::Key &k : keys) {
        int key = 0, number = 0;
        if (QueueKey::jobOf(k, key)) jobKeys.push_back(key);
        if (QueueKey::stepOf(k, key, number)) stepKeys.emplace_back(key, number);
    }
    std::vector<QueueKey::Key>().swap(keys);
    std::sort(jobKeys.begin(), jobKeys.end());
    std::sort(stepKeys.begin(), stepKeys.end());
    std::vector<Write> orphans;
    for (size_t at = 0; at < stepKeys.size();) {
        const int key = stepKeys[at].first;
        size_t end = at;
        while (end < stepKeys.size() && stepKeys[end].first == key) ++end;
        if (!std::binary_search(jobKeys.begin(), jobKeys.end(), key)) {
            dprintfx(D::JOBQUEUE,
                     "JobQueue: dropping %d step records of job key %d without a job.\n",
                     static_cast<int>(end - at), key);
            for (size_t i = at; i < end; ++i) {
                Write w;
                w.key = QueueKey::step(key, stepKeys[i].second);
                w.remove = true;
                orphans.push_back(std::move(w));
            }
        }
        at = end;
    }
    std::vector<std::pair<int, int>>().swap(stepKeys);
    if (!orphans.empty() && writeRecords(fn, std::move(orphans)) != 0 && errno != EROFS) return -1;
    // Every record first, under one hold of the lock, mostly as views of
    // the values the files kept since the open: once they are read, no
    // failure can stop the jobs from being handed over.
    std::vector<ScannedJob> scanned(jobKeys.size());
    std::vector<Frame> jobFrames(jobKeys.size());
    std::vector<int> numbers;
    std::vector<Frame> stepFrames;
    numbers.reserve(jobKeys.size());
    stepFrames.reserve(jobKeys.size());
    std::shared_ptr<const void> kept;
    {
        std::unique_lock<std::mutex> hold(lock_);
        if (!usableLocked(hold)) return failLocked(hold, fn);
        kept = db_->keptValues();
        for (size_t at = 0; at < jobKeys.size(); ++at) {
            ScannedJob &j = scanned[at];
            j.key = jobKeys[at];
            j.firstStep = numbers.size();
            int found = fetchJobFramesLocked(j.key, jobFrames[at], numbers, stepFrames);
            if (found < 0 && errno != EIO) return failLocked(hold, fn);
            j.state = found > 0 ? ScannedJob::FETCHED
                                : found == 0 ? ScannedJob::ABSENT : ScannedJob::DAMAGED;
            if (j.state != ScannedJob::FETCHED) {
                numbers.resize(j.firstStep);
                stepFrames.resize(j.firstStep);
            }
            j.steps = numbers.size() - j.firstStep;
        }
    }
    std::vector<int>().swap(jobKeys);
    const std::function<Job *(size_t)> decode = [&](size_t i) {
        const ScannedJob &j = scanned[i];
        return decodeJob(j.key, jobFrames[i],
                         std::span<const int>(numbers.data() + j.firstStep, j.steps),
                         std::span<const Frame>(stepFrames.data() + j.firstStep, j.steps));
    };
    int handed = 0;
    {
        ScanDecoders decoders(scanned, registerUnknownMachines, decode);
        for (size_t i = 0; i < scanned.size(); ++i) {
            decoders.await(i);
            ScannedJob &j = scanned[i];
            std::vector<char>().swap(jobFrames[i].copy);
            for (size_t s = j.firstStep; s < j.firstStep + j.steps; ++s)
                std::vector<char>().swap(stepFrames[s].copy);
            if (j.state == ScannedJob::ABSENT) continue;  // removed meanwhile
            if (!j.job) {
                countDamaged(1);
                dprintfx(D::ALWAYS,
                         "JobQueue: the records of job key %d in %s are damaged; the job is not "
                         "read.\n",
                         j.key, path().c_str());
                continue;
            }
            callback(j.job);
            ++handed;
        }
    }
    kept.reset();
    releaseMapping();
    return handed;
}

int JobQueue::scan_all(UiList<Job> &jobs) {
    return scan([&jobs](Job *job) {
        jobs.insert_last(job);
        return 0;
    });
}
