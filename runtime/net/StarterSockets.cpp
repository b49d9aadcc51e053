/*
 * Builds socket paths by joining strings and creates nothing on disk; for comm "/c" and starter
 * 42, transactionPath gives "/c/startd/.42_startd_sun", and the pid keeps the sockets of
 * concurrently running starters apart.
 */
#include "runtime/net/StarterSockets.h"

namespace StarterSockets {
string directory(const string &comm) {
    return comm + "/startd";
}

string startdPath(const string &comm) {
    return directory(comm) + "/.startd_sun";
}

string transactionPath(const string &comm, pid_t starter) {
    return directory(comm) + string::format("/.%d_startd_sun", static_cast<int>(starter));
}

string passedSocketPath(const string &comm, pid_t starter) {
    return directory(comm) + string::format("/.%d_pos_sun", static_cast<int>(starter));
}

string childPath(const string &comm, const string &stepId) {
    return directory(comm) + "/." + stepId + "_child_sun";
}
}  // namespace StarterSockets
