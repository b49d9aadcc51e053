// Stand-ins for the managers a job-queue daemon talks to: the central
// manager (listening as negotiator and collector) and the resource
// manager. Each records the transactions it receives, one line
// "<role> <number>" in its events file, acknowledges nothing and reads each
// request to its end. The client helpers open connections from a given
// loopback address, so a test can speak as a named machine.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runtime/net/ConnectionStream.h"

namespace standin {

struct Listener {
    std::string role;  // the word recorded before each number
    int port = 0;
};

// Serves the listeners on address until the process is killed; each
// accepted connection is read header by header and recorded in
// eventsPath. Writes "ready" once every listener is open; answers 1 when
// a listener could not be opened.
int serve(const std::string &address, const std::vector<Listener> &listeners,
          const std::string &eventsPath);

// A connection to host:port that leaves from localAddress; null when it
// cannot be made, with the negative errno in *error when error is given.
std::unique_ptr<ConnectionStream> connectFrom(const char *localAddress, const char *host, int port,
                                              int *error = nullptr);

// Writes a request header (route-flag word and version 210) and ends the
// record when body is empty; true on success.
bool sendRequest(ConnectionStream &c, int sourceKind, int targetKind, int number);

}  // namespace standin
