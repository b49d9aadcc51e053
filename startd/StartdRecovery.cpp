// A central manager or region manager that has fallen silent: past its
// time-out the local master hears of it, and may pick another.
#include "runtime/process/CMtimeoutOutbound.h"
#include "startd/Startd.h"

void Startd::cmRecovery(const string &cm, int seconds) {
    tellMasterCmSilent(cm, seconds,
                       [this, &cm] { return new CMtimeoutOutboundTransaction(cm, cmTimeoutsWaiting_); });
}

void Startd::regmgrRecovery(const string &regmgr, int seconds) {
    tellMasterRegMgrSilent(regmgr, seconds);
}
