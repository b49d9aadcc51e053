/*
 * Has this machine's key material created, but only after the version, the request and the
 * effective user have passed their checks, so a refused call creates nothing.
 */
#include "runtime/client/ClusterAuth.h"

#include <unistd.h>

#include "runtime/net/Socket.h"
#include "runtime/security/MachineMaterial.h"

int zqr_cluster_auth(int version, ZqrClusterAuthRequest *request, std::vector<string> *messages) {
    // The caller may pass no message list; the texts are then dropped.
    auto say = [messages](const string &text) {
        if (messages) messages->push_back(text);
    };
    if (version != kZqrInterfaceVersion) {
        say(string::format("zqr_cluster_auth: interface version %d is not supported.", version));
        return 1;
    }
    // The pointers are tested before the operation is read through them.
    if (!request || !request->operation || *request->operation != 0 || request->reserved) {
        say(string("zqr_cluster_auth: the request is not valid."));
        return 1;
    }
    if (geteuid() != 0) {
        say(string("zqr_cluster_auth: only root can create the cluster authentication keys."));
        return 1;
    }
    string message;
    int rc = MachineMaterial::create(MachinePaths::fromConfig(), Socket::localHostName(), message);
    say(string("zqr_cluster_auth: ") + message);
    return rc == 0 ? 0 : 1;
}
