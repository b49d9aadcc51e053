#include "runtime/model/Machine.h"

#include "runtime/base/Log.h"
#include "runtime/sync/Thread.h"

Machine::Machine(const string &name) : name_(name) {}

Machine::~Machine() = default;

int Machine::getLastKnownVersion() {
    static const char *const fn = "int Machine::getLastKnownVersion()";
    dprintfx(D::LOCKS, "LOCK: (%s) Attempting to lock %s for read.  Current state is %s, %d shared locks\n",
             fn, "protocol lock", protocolLock_.state(), protocolLock_.sharedCount());
    protocolLock_.pr();
    dprintfx(D::LOCKS, "%s : Got %s read lock.  state = %s, %d shared locks\n", fn,
             "protocol lock", protocolLock_.state(), protocolLock_.sharedCount());
    int version = lastKnownVersion_;
    dprintfx(D::LOCKS, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", fn,
             "protocol lock", protocolLock_.state(), protocolLock_.sharedCount());
    protocolLock_.v();
    return version;
}

void Machine::setLastKnownVersion(int version) {
    protocolLock_.p();
    lastKnownVersion_ = version;
    protocolLock_.v();
}

int peerProtocolVersion(bool *known) {
    Machine *peer = Thread::origin_thread()->peerMachine();
    if (known) *known = peer != nullptr;
    return peer ? peer->getLastKnownVersion() : Machine::kProtocolVersion;
}
