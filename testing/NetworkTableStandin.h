// Another execution daemon of a step's tree, as the test speaks for it: a
// network table (212) sent to the daemon from a chosen address.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace standin {
struct NetworkTableShape {
    std::string from = "127.0.0.2";
    std::string stepId;
    int jobKey = -1;
    uint64_t networkId = 5;
    int key = 3;
    int sequence = 0;
    // task id, window, adapter id.
    struct Row {
        int task, window, adapter;
    };
    std::vector<Row> rows;
    // The record ends inside the table.
    bool truncated = false;
};
// The daemon's answer (1 taken, -1 refused), or kNoAnswer (-1000).
int sendNetworkTable(int port, const NetworkTableShape &shape);
}  // namespace standin
