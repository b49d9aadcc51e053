// Tarv_kbdd: the keyboard idle daemon.
#include "kbdd/Kbdd.h"

int main(int argc, char **argv) {
    auto *daemon = new Kbdd;
    daemon->main(argc, argv);
    return 0;
}
