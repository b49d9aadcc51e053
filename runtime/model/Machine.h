// Machine: a machine of the cluster as the runtime knows it. This part
// holds the name and the peer protocol version, which the list writers and
// readers consult (under the machine's "protocol lock") to choose the forms
// an older peer understands.
#pragma once

#include "runtime/model/Context.h"

class Machine : public Context {
public:
    // The protocol version this system speaks.
    static constexpr int kProtocolVersion = 210;

    explicit Machine(const string &name = string());
    ~Machine() override;

    const string &name() const { return name_; }
    void setName(const string &name) { name_ = name; }

    // The version the peer last announced; 0 when it never spoke to us.
    int getLastKnownVersion();
    void setLastKnownVersion(int version);

protected:
    string name_;

private:
    Semaphore protocolLock_{1, 0};
    int lastKnownVersion_ = 0;
};

// The protocol version of the peer the calling thread is exchanging with,
// or Machine::kProtocolVersion when the thread names no peer machine.
int peerProtocolVersion(bool *known = nullptr);
