// The job-queue daemon's central-manager recovery (tests/CmRecoveryCases.h).
#include "schedd/LmDaemon.h"
#include "tests/CmRecoveryCases.h"

// Instantiates two templated recovery cases with LmDaemon as the daemon type; each test body is
// one call into those templates.
TEST(CmRecovery, TellsTheLocalMasterOnlyPastTheTimeOut) {
    cm_recovery::tellsTheLocalMasterOnlyPastTheTimeOut<LmDaemon>();
}

TEST(CmRecovery, WhileANoticeWaitsForTheMasterNoMoreAreQueued) {
    cm_recovery::whileANoticeWaitsForTheMasterNoMoreAreQueued<LmDaemon>();
}
