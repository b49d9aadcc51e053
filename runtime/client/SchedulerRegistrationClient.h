// The client calls with which a scheduler registers with the resource
// manager for its events (RegisterScheduler, 202), and unregisters. The
// request names the calling user (its name and id, from the process's real
// user id); the resource manager believes only what the connection proves,
// so a local scheduler reaches it through its Unix socket.
#pragma once

#include <memory>

#include "runtime/base/String.h"
#include "runtime/net/ConnectionStream.h"

// Where the resource manager listens: its Unix socket when the path is
// set, else its host and stream port.
struct ZqrResMgrTarget {
    string unixPath;
    string host;
    int port = 0;
    // A connection, or null with the errno in *error.
    std::unique_ptr<ConnectionStream> open(int *error) const;
};

// The answers of the resource manager (0 registered or unregistered, 1 the
// user is not valid there, 2 not an administrator, 3 no such registration
// to unregister), or kZqrNoAnswer when none came.
inline constexpr int kZqrNoAnswer = -1000;

// Events go to host and port for the scheduler id.
int zqr_register_scheduler(const ZqrResMgrTarget &target, const string &id, const string &host,
                           int port);
int zqr_unregister_scheduler(const ZqrResMgrTarget &target, const string &id);
