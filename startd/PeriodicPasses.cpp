// The timers' passes whose work comes with the status, accounting and
// limit handling of the steps. Until then a pass finds nothing to do: no
// step here reports usage or limits on a timer yet.
#include "startd/StarterTable.h"

void StarterTable::checkStatusUpdates() {}
void StarterTable::send_acct_totals() {}
void StarterTable::job_limit_check() {}
void StarterTable::verifySteps() {}
