/*
 * Turns received datagrams into heartbeats on the status tree, in two halves that run on different
 * threads. accept() checks a datagram and appends its source and time to beats_ under lock_;
 * wait() and take() let the consumer sleep until something is queued and carry it off in one swap.
 * apply() then works on the batch it was handed without touching the queue, so its logging and
 * tree updates don't hold up the receiver. Call wait() before take(), since take() alone may
 * return an empty batch.
 */
#include "regmgr/HeartbeatIntake.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "runtime/base/Log.h"
#include "runtime/model/Machine.h"
#include "runtime/net/Connection.h"
#include "runtime/net/DatagramGuard.h"

namespace {
constexpr const char *kListener = "static void RegMgrDaemon::adapterHeartbeatListen()";
}

size_t HeartbeatIntake::readSize() { return Connection::datagramGuard() ? kSignedBytes : kPlainBytes; }

bool HeartbeatIntake::accept(const char *bytes, size_t n, const sockaddr_in &from,
                             const AdapterStatusTree &tree, int64_t now) {
    char source[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, source, sizeof source);
    // Declared outside the block below because bytes is pointed into it there and is still read at
    // the marker test.
    std::vector<char> payload;
    if (std::shared_ptr<DatagramGuard> guard = Connection::datagramGuard()) {
        PeerIdentity sender;
        string why;
        if (guard->open(bytes, n, payload, sender, why) != 0) {
            dprintfx(D::ALWAYS, "HB: %s:: A heartbeat from %s is refused: %s.\n", kListener, source,
                     why.c_str());
            return false;
        }
        // Only the machine whose interface the source is may beat for it.
        AdapterStatusTree::Record record;
        // The source must be in the tree and its machine must match the signer. An unwatched
        // address is dropped here, whereas without a guard it is queued and apply() logs it as
        // unknown.
        if (!tree.find(source, record) ||
            Machine::nameCompare(string(record.machine->c_str()), sender.machine) != 0) {
            dprintfx(D::ALWAYS,
                     "HB: %s:: A heartbeat from %s signed by %s is not from that interface's machine; it is dropped.\n",
                     kListener, source, sender.machine.c_str());
            return false;
        }
        bytes = payload.data();
        n = payload.size();
    }
    if (n < kMarkerLength || std::memcmp(bytes, kMarker, kMarkerLength) != 0) {
        // This text goes into the log, so it is cut to kPlainBytes and bytes outside 0x20 to 0x7e
        // become dots; a newline can't split the log line.
        std::string text(bytes, std::min(n, kPlainBytes));
        for (char &c : text)
            if (c < 0x20 || c > 0x7e) c = '.';
        dprintfx(D::ALWAYS, "HB: %s:: Unknown string \"%s\" from %s\n", kListener, text.c_str(), source);
        return false;
    }
    std::lock_guard<std::mutex> hold(lock_);
    beats_.push_back({from.sin_addr.s_addr, now});
    // take() empties the queue whole, so only the step from 0 to 1 beats can find the consumer
    // asleep; later beats join a batch already announced.
    if (beats_.size() == 1) posted_.notify_one();
    return true;
}

void HeartbeatIntake::wait() {
    std::unique_lock<std::mutex> hold(lock_);
    posted_.wait(hold, [this] { return !beats_.empty(); });
}

std::vector<HeartbeatIntake::Beat> HeartbeatIntake::take() {
    std::vector<Beat> out;
    std::lock_guard<std::mutex> hold(lock_);
    out.swap(beats_);
    return out;
}

std::vector<AdapterStatusTree::Change> HeartbeatIntake::apply(AdapterStatusTree &tree,
                                                              const std::vector<Beat> &beats) {
    static const char *const label = "static void RegMgrDaemon::adapterStatusUpdate()";
    std::vector<AdapterStatusTree::Change> up;
    std::string machine;
    for (const Beat &b : beats) {
        in_addr a{};
        a.s_addr = b.source;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &a, text, sizeof text);
        bool cameUp = false;
        if (!tree.heartbeat(text, b.when, machine, cameUp)) {
            dprintfx(D::ALWAYS, "HB: %s: unknown interface %s at %ld\n",
                     "char* RegMgrAdapter::setAdapterHeartbeatReceived(char*, time_t, string&)", text,
                     static_cast<long>(b.when));
            continue;
        }
        if (!cameUp) continue;
        dprintfx(D::JOBFLOW,
                 "HB: %s:: Queuing machine %s, ip addr %s, hb time %ld to status change queue\n", label,
                 machine.c_str(), text, static_cast<long>(b.when));
        up.push_back({machine, text});
    }
    return up;
}
