// The master's configuration service where the configuration lives in a
// database: the pool and raw buffers opened at every configuration, and
// the listener the configuration loaders reach.
#include "master/ConfigDatabase.h"
#include "master/Master.h"
#include "runtime/base/Log.h"
#include "runtime/config/MasterConfig.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"

namespace {
constexpr int kDefaultConfigServicePort = 9601;
}  // namespace

void Master::openConfigDatabase(const MasterConfig &master) {
    string why;
    if (ConfigDatabase::instance().open(master, why)) return;
    dprintfx(D::ALWAYS,
             "%s: The database connection pool for \"%s\" cannot be initialized: %s\n", myName(),
             master.dsn.c_str(), why.c_str());
    exit(1);
}

int Master::startConfigConnectionThread() {
    ZqCluster *cluster = ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
    int port = cluster ? cluster->getServicePort(ZqService::MasterConfig, ZqCluster::kStream) : -1;
    if (port < 0) port = kDefaultConfigServicePort;
    configListener_.setPort(port);
    configListener_.setService("MasterConfigService");
    configListener_.address = netprocessAddress();
    return startStreamConnectionThread(&configListener_);
}
