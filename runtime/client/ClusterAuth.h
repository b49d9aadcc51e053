// The client call that creates this machine's authentication material
// (private key, certificate, authorized-keys directory) at the paths the
// configuration names.
#pragma once

#include <vector>

#include "runtime/base/String.h"

constexpr int kZqrInterfaceVersion = 410;

// The request block: *operation 0 asks for the keys; reserved is 0.
struct ZqrClusterAuthRequest {
    int *operation;
    void *reserved;
};

// 0 on success, another value on failure; the texts for the user (what
// was made, or why nothing was) are appended to messages. Only root may
// create the material.
int zqr_cluster_auth(int version, ZqrClusterAuthRequest *request, std::vector<string> *messages);
