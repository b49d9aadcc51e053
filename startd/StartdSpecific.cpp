#include "startd/StartdSpecific.h"

#include <cstdlib>

#include "runtime/base/Log.h"
#include "startd/Startd.h"

namespace {
// The threads of this daemon's code keep its records.
[[maybe_unused]] const bool kFactoryInstalled =
    (ZqNetProcessSpecific::_allocFcn = &StartdSpecific::allocStartdSpecific, true);

// The calling thread's record; a thread without one is a fault of the
// process, which ends.
StartdSpecific &runningThread(const char *label) {
    auto *record = dynamic_cast<StartdSpecific *>(ZqNetProcessSpecific::current());
    if (!record) {
        dprintfx(D::ALWAYS, " %s,could not find the running thread\n", label);
        std::abort();
    }
    return *record;
}
}  // namespace

int Startd::cfgErrno() {
    return runningThread("static int Startd::cfgErrno()").cfg_errno;
}

void Startd::cfgErrno(int value) {
    StartdSpecific &record = runningThread("static void Startd::cfgErrno(int)");
    dprintfx(0x20000, "setting cfgErrno() to %d\n", value);
    record.cfg_errno = value;
}
