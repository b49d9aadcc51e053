// The execution daemon's central-manager recovery (tests/CmRecoveryCases.h).
#include "startd/Startd.h"
#include "tests/CmRecoveryCases.h"

// Instantiates two shared recovery cases, function templates that take the daemon's type, with
// Startd so that gtest runs them here.
TEST(StartdCmRecovery, TellsTheLocalMasterOnlyPastTheTimeOut) {
    cm_recovery::tellsTheLocalMasterOnlyPastTheTimeOut<Startd>();
}

TEST(StartdCmRecovery, WhileANoticeWaitsForTheMasterNoMoreAreQueued) {
    cm_recovery::whileANoticeWaitsForTheMasterNoMoreAreQueued<Startd>();
}
