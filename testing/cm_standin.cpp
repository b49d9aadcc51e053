// The central-manager stand-in: cm_standin address negotiator-port
// collector-port events-file. Records every transaction it receives.
#include <cstdlib>

#include "testing/ManagerStandin.h"

int main(int argc, char **argv) {
    if (argc != 5) return 2;
    return standin::serve(argv[1],
                          {{"negotiator", std::atoi(argv[2])}, {"collector", std::atoi(argv[3])}},
                          argv[4]);
}
