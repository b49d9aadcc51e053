// The timers' passes whose work comes with the status, accounting, limit
// and execute-directory handling of the steps. Until then a pass finds
// nothing to do: no step here reports status, usage or limits yet, and no
// terminated-steps directory is kept.
#include "startd/Startd.h"
#include "startd/StarterTable.h"

void StarterTable::checkStatusUpdates() {}
void StarterTable::send_acct_totals() {}
void StarterTable::job_limit_check() {}
void StarterTable::verifySteps() {}
void Startd::check_terminated_dir(int) {}
