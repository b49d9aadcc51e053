#include "runtime/process/ZqNetProcessSpecific.h"

ZqNetProcessSpecific::AllocFcn ZqNetProcessSpecific::_allocFcn = nullptr;

namespace {
// Plain values: they stay readable while the thread's other records are
// destroyed, so a late caller learns that the record is gone.
thread_local ZqNetProcessSpecific *record = nullptr;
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
    if (record || ended) return record;
    if (!_allocFcn) return nullptr;
    // Registers the release at the thread's end before the record exists.
    static_cast<void>(&release);
    record = _allocFcn();
    return record;
}
