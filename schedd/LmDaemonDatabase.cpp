// The job-queue daemon's configuration database pool, opened again when a
// reconfiguration finds the configuration in a database.
#include "runtime/base/Log.h"
#include "runtime/config/MasterConfig.h"
#include "runtime/db/DBConnectionPool.h"
#include "schedd/LmDaemon.h"

namespace {
constexpr int kKeptConnections = 10;
// Passed to the pool's init as its second limit, after kKeptConnections.
constexpr int kMostConnections = 15;
}  // namespace

// Nothing is returned, so the log is the only sign of the outcome. An empty dsn leaves before init
// is called and so leaves the pool as it was; a nonzero result from init counts as failure, with
// the reason in why.
void LmDaemon::reinitDBConnectionPool(const MasterConfig &master) {
    if (master.dsn.empty()) {
        dprintfx(D::JOBFLOW, "%s: odbc stanza was empty when trying to reinit db connection pool\n",
                 "virtual void LmDaemon::init_params()");
        return;
    }
    string why;
    if (DBConnectionPool::instance().init(master.dsn, kKeptConnections, kMostConnections, why) != 0) {
        dprintfx(D::ALWAYS, "%s: the DBConnectionPool for \"%s\" cannot be re-initialized: %s\n",
                 "virtual void LmDaemon::init_params()", master.dsn.c_str(), why.c_str());
        return;
    }
    dprintfx(D::ALWAYS, "Re-initialized DBConnectionPool.\n");
}
