#include "starter/ParallelMgr.h"

int ParallelMgr::getFullJob(string &message) {
    message = string::format("%s: Parallel steps are not run by this starter yet.\n", programName_);
    return 1;
}
