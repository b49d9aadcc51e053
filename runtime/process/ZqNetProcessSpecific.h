// ZqNetProcessSpecific: what a daemon keeps for each of its threads. A
// daemon derives its own record and installs the factory that makes it;
// a thread's record is made at its first use and goes when the thread
// ends, or when the thread has gone on to another task (a runtime thread
// serves one started task after another), whose first use makes it anew.
// The records belong to their threads and need no lock.
#pragma once

class ZqNetProcessSpecific {
  public:
    using AllocFcn = ZqNetProcessSpecific *(*)();
    // Makes the records of this process; null: no thread has one.
    static AllocFcn _allocFcn;

    ZqNetProcessSpecific() = default;
    virtual ~ZqNetProcessSpecific() = default;
    ZqNetProcessSpecific(const ZqNetProcessSpecific &) = delete;
    ZqNetProcessSpecific &operator=(const ZqNetProcessSpecific &) = delete;

    // The calling thread's record, made through _allocFcn at the first
    // call of the thread's task; null when no factory is installed or the
    // thread is ending and its record has gone.
    static ZqNetProcessSpecific *current();
};
