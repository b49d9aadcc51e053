// StartdSpecific: the execution daemon's record of one of its threads: the
// configuration error number of the thread's last failed freezer or file
// operation (-1 while there was none), which the starter launch reports.
#pragma once

#include "runtime/process/ZqNetProcessSpecific.h"

class StartdSpecific : public ZqNetProcessSpecific {
  public:
    static ZqNetProcessSpecific *allocStartdSpecific() { return new StartdSpecific; }

    int cfg_errno = -1;
};
