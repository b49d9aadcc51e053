// Tarv_startd: the execution daemon.
#include "startd/Startd.h"

int main(int argc, char **argv) {
    auto *daemon = new Startd(1);
    daemon->main(argc, argv);
    delete daemon;
    return 0;
}
