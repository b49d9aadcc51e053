/*
 * Connects the datagram guard interface to DatagramSignature, supplying key, machine name,
 * authorized keys, replay cache and the current time from material_. The authorized and seen
 * pointers must be set, since open dereferences both.
 */
#include "runtime/security/SignedDatagramGuard.h"

#include <ctime>

#include "runtime/security/DatagramSignature.h"

int SignedDatagramGuard::seal(const std::vector<char> &payload, std::vector<char> &wire,
                              string &why) {
    return DatagramSignature::seal(payload.data(), payload.size(), material_.key.get(),
                                   material_.machine, time(nullptr), wire, why);
}

int SignedDatagramGuard::open(const char *wire, size_t n, std::vector<char> &payload,
                              PeerIdentity &sender, string &why) {
    string machine;
    if (DatagramSignature::open(wire, n, *material_.authorized, *material_.seen, time(nullptr),
                                payload, machine, why) < 0)
        return -1;
    // Runs on the name that DatagramSignature::open returned. A refusal here can leave payload
    // already filled, so callers must use it only when the result is 0.
    if (material_.machineKnown && !material_.machineKnown(machine)) {
        why = string("the machine ") + machine + " is not a configured machine";
        return -1;
    }
    // Only the source and the machine are set: a datagram identifies a machine, not a user.
    sender = PeerIdentity();
    sender.source = PeerIdentity::Source::Machine;
    sender.machine = machine;
    return 0;
}
