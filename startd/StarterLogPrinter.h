// StarterLogPrinter: the starters' log (STARTER_LOG), into which the
// daemon merges each starter's own log files. It holds that log to the
// starters' settings: MAX_STARTER_LOG (a merge that takes it past the size
// moves it to "<log>.old") and STARTER_TRUNC_LOG_ON_OPEN (the log is
// emptied when the printer first opens it).
#pragma once

#include <mutex>

#include "runtime/base/String.h"

class StarterLogPrinter {
  public:
    // Takes the settings of a configuration read; a log path not used
    // before counts as opened now.
    void init(const string &path, long maxBytes, bool truncateOnOpen);
    // Appends the file to the log and removes it: 0, or -errno (also when
    // no log is configured).
    int merge(const string &file);
    string path();

  private:
    std::mutex lock_;
    string path_;
    long maxBytes_ = 0;
};
