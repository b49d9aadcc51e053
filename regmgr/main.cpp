// Tarv_region_mgr: the region manager daemon.
#include "regmgr/RegMgrDaemon.h"

int main(int argc, char **argv) {
    auto *daemon = new RegMgrDaemon;
    daemon->main(argc, argv);
    delete daemon;
    return 0;
}
