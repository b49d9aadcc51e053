// The trace around a write to the job queue (debug category 0x1000000):
// "(%s)Writing to job Q" before it, and after it the change of the queue's
// data and file sizes.
#pragma once

#include "runtime/base/String.h"

class JobQueue;

class JobQueueTrace {
  public:
    // what names the write: a step or job id, or "Gen cluster ID".
    JobQueueTrace(JobQueue *queue, const string &what);
    // The size line, with label naming the writer.
    void written(const char *label);

  private:
    JobQueue *queue_;
    string what_;
    bool traced_;
    long long dataBefore_ = 0;
    long long fileBefore_ = 0;
};
