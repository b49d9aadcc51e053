// The resource-manager stand-in: rm_standin address port events-file.
// Records every transaction it receives.
#include <cstdlib>

#include "testing/ManagerStandin.h"

int main(int argc, char **argv) {
    if (argc != 4) return 2;
    return standin::serve(argv[1], {{"resmgr", std::atoi(argv[2])}}, argv[3]);
}
