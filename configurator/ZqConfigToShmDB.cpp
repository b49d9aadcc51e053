// The configuration database as the loader's source.
#include "configurator/ZqConfigToShm.h"
#include "runtime/base/Log.h"

int ZqConfigToShm::initDBConnectionPool(const MasterConfig &master) {
    dprintfx(D::ALWAYS, "%s: The configuration database %s cannot be reached.\n", programName(),
             master.dsn.c_str());
    return -1;
}

void ZqConfigToShm::getRawConfigFromDB(const MasterConfig &) {}

void ZqConfigToShm::registerHost(const string &) {}

void ZqConfigToShm::deregisterLocalHost() {}
