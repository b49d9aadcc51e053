#include "runtime/process/ZqNetProcessSpecific.h"

#include "runtime/sync/Thread.h"

ZqNetProcessSpecific::AllocFcn ZqNetProcessSpecific::_allocFcn = nullptr;

namespace {
// Plain values: they stay readable while the thread's other records are
// destroyed, so a late caller learns that the record is gone.
thread_local ZqNetProcessSpecific *record = nullptr;
thread_local int recordTask = 0;  // the number of the task it was made for
thread_local bool ended = false;

struct Release {
    ~Release() {
        delete record;
        record = nullptr;
        ended = true;
    }
};
thread_local Release release;
}  // namespace

ZqNetProcessSpecific *ZqNetProcessSpecific::current() {
    if (ended) return record;
    // A thread of the runtime runs one task after another: a task never
    // sees the record of the task before it on the thread.
    const int task = Thread::origin_thread()->number();
    if (record && recordTask == task) return record;
    delete record;
    record = nullptr;
    if (!_allocFcn) return nullptr;
    // Registers the release at the thread's end before the record exists
    // (and after the thread's own record, which thus outlives it).
    static_cast<void>(&release);
    record = _allocFcn();
    recordTask = task;
    return record;
}
