// The configuration database as the loader's source.
#include "configurator/RawConfigOutboundConfiguratorTx.h"
#include "configurator/ZqConfigToShm.h"
#include "runtime/base/Catalog.h"
#include "runtime/base/Log.h"
#include "runtime/config/ConfigReport.h"
#include "runtime/db/ConfigTables.h"
#include "runtime/net/Socket.h"

// Reports failure by its status instead of throwing; both callers end the process on a nonzero
// result.
int ZqConfigToShm::initDBConnectionPool(const MasterConfig &master) {
    string why;
    if (DBConnectionPool::instance().init(master.dsn, 10, 20, why) == 0) return 0;
    dprintfx(D::ALWAYS, "%s: The configuration database %s cannot be reached: %s.\n",
             programName(), master.dsn.c_str(), why.c_str());
    return -1;
}

void ZqConfigToShm::getRawConfigFromDB(const MasterConfig &master) {
    ConfigReport report;
    int version = -1;
    {
        // The lease lives only in this block, so it is over before readDatabase() starts. Without
        // a connection version stays -1 and the schema error below is thrown.
        string why;
        DBConnectionPool::Lease db = DBConnectionPool::instance().take(why);
        if (db) version = ConfigTables::schemaVersion(*db.get());
    }
    // The result is kept rather than acted on at once, so that an outdated schema is reported
    // ahead of the refusals it may have caused.
    const bool read = readDatabase(master, report) == 0;
    if (version < ConfigTables::kSchemaVersion)
        // clang-format off
        throw new LoaderError(string::format(Catalog::format(59, 19, "%1$s: 7634-019 The Tarvex database schema is not current. Run the zqdbupdate command to install the current schema.\n"), programName()));
        // clang-format on
    if (!read) throw new LoaderError(refusalText(report));
}

void ZqConfigToShm::registerHost(const string &host) {
    string why;
    DBConnectionPool::Lease db = DBConnectionPool::instance().take(why);
    // A failed registration is only logged, and read() goes on to write the segment. The test of
    // db comes first, so a missing connection is not dereferenced.
    if (!db || !ConfigTables::registerHost(*db.get(), host, host, why))
        dprintfx(D::ALWAYS, "%s: The host %s cannot be registered in the configuration database: %s.\n",
                 programName(), host.c_str(), why.c_str());
}

void ZqConfigToShm::deregisterLocalHost() {
    const MasterConfig *master = masterConfig();
    if (!master) return;
    // Without a database the request can only be passed to a configuration server; with neither,
    // there is nothing to do and no error.
    if (!master->has(MasterConfig::DATABASE)) {
        if (!master->has(MasterConfig::SERVER) || master->servers.empty()) return;
        dprintfx(D::ALWAYS, "Sending deregister transaction to config host\n");
        // As for the raw configuration, a server that cannot be reached
        // passes the request on to the next.
        const int port = masterConfigServicePort();
        // Stops at the first server the request could be sent to. DeregisterHostTx reads no
        // answer, so a refusal on the server's side would not move the loop on.
        for (const string &server : master->servers)
            if (DeregisterHostTx().run(server, port)) break;
        dprintfx(D::ALWAYS, "Deregister transaction rc=%d\n", 1);
        return;
    }
    // Here no segment is held, so the process can end without the release that read() needs.
    if (initDBConnectionPool(*master) != 0) std::exit(1);
    const string host = Socket::localHostName();
    dprintfx(D::ALWAYS, "Deregistering host %s\n", host.c_str());
    string why;
    DBConnectionPool::Lease db = DBConnectionPool::instance().take(why);
    // As with registration, a failure is logged and not passed to the caller.
    if (!db || !ConfigTables::deregisterHost(*db.get(), host, why))
        dprintfx(D::ALWAYS, "%s: The host %s cannot be deregistered: %s.\n", programName(),
                 host.c_str(), why.c_str());
}
