#include "runtime/sync/Thread.h"

Thread *Thread::origin_thread() {
    thread_local Thread record;
    return &record;
}
