// FairShareHashtable: fair-share usage by entry (a user or a group), the
// job-queue daemon's own table backed by its fair-share queue file, or a
// table built for one send (a completed step's usage). The table lock
// guards the entries; the caller of do_add holds it for write.
#pragma once

#include <atomic>
#include <memory>
#include <unordered_map>
#include <vector>

#include "runtime/model/FairShareData.h"
#include "runtime/store/JobQueue.h"
#include "runtime/sync/Semaphore.h"

class FairShareQueue;
class Step;
class ZqStream;

class FairShareHashtable {
  public:
    // A table without a name is named "NewTable".
    explicit FairShareHashtable(const char *name = nullptr);
    ~FairShareHashtable();
    FairShareHashtable(const FairShareHashtable &) = delete;
    FairShareHashtable &operator=(const FairShareHashtable &) = delete;

    const string &name() const { return name_; }

    // The table lock, traced with the label.
    void lockForWrite(const char *label);
    void unlock(const char *label);

    // Adds the other table's usage into the entries of the same kind and
    // name (new entries for the others). Answers copies of the changed
    // entries, for the caller to store once the lock is released.
    std::vector<std::unique_ptr<FairShareData>> do_add(FairShareHashtable &other, const char *label);
    // Takes the entry over, replacing one of its kind and name.
    void insert(std::unique_ptr<FairShareData> data);
    const FairShareData *find(int kind, const string &name) const;
    int count() const { return static_cast<int>(entries_.size()); }

    // The daemon's table: its entries come from and go to the queue file.
    void setQueue(FairShareQueue *queue) { queue_ = queue; }
    int readFairShareQueue();
    // Writes the entries (copies answered by do_add) to the queue without
    // waiting for their sync; failures are logged. True when something was
    // written: last is then the write to wait for (waitStored).
    bool write(const std::vector<std::unique_ptr<FairShareData>> &entries,
               JobQueue::Pending &last);
    // Waits until the written entries are durable; a failure is logged.
    void waitStored(const JobQueue::Pending &last);

    // Routed form: the entry count, then each entry as an element.
    int encode(ZqStream &s);
    // Reads the routed form, each entry taking the place of one of its
    // kind and name; 0 when the table could not be read whole (what was
    // read stays).
    int decode(ZqStream &s);
    // Empties the entries and the queue file's copy of them; the caller
    // holds the lock. True when a removal was written: last is then the
    // write to wait for.
    bool do_clear_db(JobQueue::Pending &last);
    // Copies of every entry, for storing them.
    std::vector<std::unique_ptr<FairShareData>> copies() const;

    // Set when data could not be sent, cleared by an accepted send.
    std::atomic<bool> waitToBeSent{false};

  private:
    static string keyOf(int kind, const string &name);

    string name_;
    std::unordered_map<std::string, std::unique_ptr<FairShareData>> entries_;
    Semaphore lock_{1, 0};
    FairShareQueue *queue_ = nullptr;
};

// The fair-share data of an ended step: its CPU time charged to its
// owner and to its group, in a table named by the step.
std::unique_ptr<FairShareHashtable> getFairShareData(Step &step, const char *label);
