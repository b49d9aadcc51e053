// The wire of the authentication test daemon, shared by the daemon, its
// tests and the benchmark.
//
//   Echo (60):      int v             -> int v + 1; logs "echo <v> from <peer machine>"
//   Relay (61):     string host, int port, int v
//                                     -> the answer of Echo v sent to that daemon
//                                        (-1 when it could not be sent)
//   Claim (62):     string user       -> int 1 when the user is the proved one, else 0
//   Vouch (63):     (nothing)         -> bytes: a signed credential of the local user
//   Present (64):   bytes credential, string user
//                                     -> int 1 when the credential is accepted and names
//                                        the user, else 0
//   Versions (66):  string machine    -> int the version recorded for that machine (0:
//                                        none), int the version this request is
//                                        answered in
//
// Options: -a address, -p stream port, -o directory (events file
// "events"), -l log file, -K key, -C certificate, -A authorized-keys
// directory (without -A machine authentication is off), -n machine name,
// -u Unix socket (any local peer), -s starter socket (root or the
// administrator only), -t handshake time-out in ms, -d UDP port, -g Unix
// datagram socket (any local sender), -G Unix datagram socket (root or the
// administrator only). SIGHUP re-reads the authorized keys.
#pragma once

#include <vector>

#include "runtime/base/String.h"
#include "runtime/security/MachineMaterial.h"

namespace AuthTest {
constexpr int kEcho = 60;
constexpr int kRelay = 61;
constexpr int kClaim = 62;
constexpr int kVouch = 63;
constexpr int kPresent = 64;
constexpr int kNotice = 65;
constexpr int kVersions = 66;

// The command line of a daemon in the foreground on 127.0.0.1:port, as
// machine name, with its events file and "log" in dir; with auth, the
// material it authenticates with.
inline std::vector<string> authTestDaemonArgs(const string &dir, int port, const char *name,
                                              const MachinePaths *auth) {
    std::vector<string> argv = {"auth_test_daemon", "-f"};
    argv.insert(argv.end(), {"-a", "127.0.0.1", "-p", string(port), "-n", name});
    argv.insert(argv.end(), {"-o", dir, "-l", dir + "/log"});
    if (auth)
        argv.insert(argv.end(),
                    {"-K", auth->keyPath, "-C", auth->certPath, "-A", auth->authorizedKeysDir});
    return argv;
}

}  // namespace AuthTest
