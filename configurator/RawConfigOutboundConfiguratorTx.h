// The loader's requests to a master's configuration service: RawCfgCmd
// (79), answered with the eight raw buffers, and DeregisterHostCmd (224),
// answered with nothing. Each runs its conversation on a connection of its
// own to one server, with the connection's time limits on every read.
#pragma once

#include <vector>

#include "runtime/base/String.h"
#include "runtime/config/ShmImage.h"

class ZqStream;

class RawConfigOutboundConfiguratorTx {
public:
    static constexpr int kNumber = 79;
    static constexpr int kBufferCount = 8;

    // buffers: the loader's buffer vector, filled on success.
    explicit RawConfigOutboundConfiguratorTx(ShmImage::Buffers &buffers) : buffers_(buffers) {}

    // Connects to server at port and talks; the status (nonzero success).
    int run(const string &server, int port);
    // The conversation on an open connection, after the request header.
    int do_command(ZqStream &s, const string &server);

private:
    ShmImage::Buffers &buffers_;
};

class DeregisterHostTx {
public:
    static constexpr int kNumber = 224;
    int run(const string &server, int port);
};

// The port of the master's configuration service: the services database's
// "MasterConfigService" (tcp), else 9601.
int masterConfigServicePort();
