/*
 * Loads the configuration from a database into raw buffers and serves copies of them. open sets up
 * the connection pool first, from which the host calls later take their connections, and publishes
 * the buffers only when reading and building both succeed. One mutex guards the buffers and the
 * flag that says they are valid.
 */
#include "master/ConfigDatabase.h"

#include "configurator/RawBuffers.h"
#include "runtime/config/ConfigReport.h"
#include "runtime/config/MasterConfig.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/db/ConfigTables.h"
#include "runtime/db/DBConnectionPool.h"

namespace {
constexpr int kKeptConnections = 10;
constexpr int kMostConnections = 20;

string firstRefusal(const ConfigReport &report) {
    for (const ConfigReport::Entry &e : report.entries())
        if (e.severity == ConfigReport::Severity::Refusal) return e.text;
    return string("the stored configuration is refused");
}
}  // namespace

ConfigDatabase &ConfigDatabase::instance() {
    static ConfigDatabase database;
    return database;
}

bool ConfigDatabase::open(const MasterConfig &master, string &why) {
    {
        // Cleared first, so that a failed open leaves nothing in use. The lock is dropped before
        // the database work, during which rawBuffers answers false instead of waiting.
        std::lock_guard<std::mutex> guard(lock_);
        inUse_ = false;
        raw_.clear();
    }
    if (DBConnectionPool::instance().init(master.dsn, kKeptConnections, kMostConnections, why) != 0)
        return false;
    auto *config = new ZqConfig;
    ConfigReport report;
    ShmImage::Buffers raw;
    string error;
    const bool read = config->readDatabase(master, report) == 0;
    const bool built = read && RawBuffers::build(*config, raw, error);
    // Runs on success and failure alike, so it stands before the test of built.
    config->deallocate();
    if (!built) {
        why = read ? error : firstRefusal(report);
        return false;
    }
    std::lock_guard<std::mutex> guard(lock_);
    raw_ = std::move(raw);
    inUse_ = true;
    return true;
}

bool ConfigDatabase::inUse() const {
    std::lock_guard<std::mutex> guard(lock_);
    return inUse_;
}

bool ConfigDatabase::rawBuffers(ShmImage::Buffers &out) const {
    std::lock_guard<std::mutex> guard(lock_);
    if (!inUse_) return false;
    out = raw_;
    return true;
}

bool ConfigDatabase::registerHost(const string &host, const string &by, string &why) {
    DBConnectionPool::Lease db = DBConnectionPool::instance().take(why);
    // A lease that tests false ends the call before the table is touched.
    return db && ConfigTables::registerHost(*db.get(), host, by, why);
}

bool ConfigDatabase::deregisterHost(const string &host, string &why) {
    DBConnectionPool::Lease db = DBConnectionPool::instance().take(why);
    return db && ConfigTables::deregisterHost(*db.get(), host, why);
}
