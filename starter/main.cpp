// Tarv_starter: the step starter.
#include <unistd.h>

#include "starter/Starter.h"

// Clock ticks per second, for the runtime's usage figures.
int ZQ_CLK_TCK = static_cast<int>(sysconf(_SC_CLK_TCK));

int main(int argc, char **argv) {
    auto *starter = new Starter(2);
    starter->main(argc, argv);
    delete starter;
    return 0;
}
