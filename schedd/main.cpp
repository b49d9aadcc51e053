// Tarv_schedd: the job-queue daemon.
#include "schedd/LmDaemon.h"

int main(int argc, char **argv) {
    auto *daemon = new LmDaemon(1);
    daemon->main(argc, argv);
    delete daemon;
    return 0;
}
