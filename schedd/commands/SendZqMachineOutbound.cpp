/*
 * Sends a machine record that was encoded in advance. The constructor encodes it into a memory
 * stream and payloadOf strips the record marks; sendContext later writes those bytes into a record
 * of the real stream, which adds marks of its own. For the central manager, takeInterval then
 * reads the answer and passes it to the daemon.
 */
#include "schedd/commands/SendZqMachineOutbound.h"

#include <arpa/inet.h>

#include <cstring>

#include "runtime/base/Log.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/LmDaemon.h"

namespace {
constexpr int kSendZqMachine = 19;
constexpr uint64_t kFairShareFlag = 0x2000000000ULL;

// The payload of a record written to memory: its fragments without their
// record marks.
bool payloadOf(const std::vector<char> &record, std::vector<char> &out) {
    // Each fragment is a 4-byte big-endian mark and its data; the top bit of the mark flags the
    // last fragment and the other 31 bits give the length. Marks 0x00000008 and 0x80000004 with
    // their data make 20 bytes, of which 12 go to out.
    size_t at = 0;
    while (at + 4 <= record.size()) {
        uint32_t mark = 0;
        memcpy(&mark, record.data() + at, 4);
        mark = ntohl(mark);
        const size_t n = mark & 0x7fffffffu;
        at += 4;
        // A length that runs past the buffer fails before anything is copied from that fragment;
        // out may already hold earlier ones.
        if (at + n > record.size()) return false;
        out.insert(out.end(), record.begin() + static_cast<long>(at),
                   record.begin() + static_cast<long>(at + n));
        at += n;
        // The last fragment must end exactly at the end of the buffer; trailing bytes make the
        // result false, as does running out of data without a last fragment.
        if (mark & 0x80000000u) return at == record.size();
    }
    return false;
}
}  // namespace

// The machine is read only here and no pointer to it is kept. A null machine or a failed encoding
// leaves buffered_ false, and each later send then fails.
SendZqMachineOutboundTransaction::SendZqMachineOutboundTransaction(ZqMachine *machine, int target)
    : OutboundTransAction(kSendZqMachine, ZQ_SOCKET_STREAM), target_(target) {
    setRouteTarget(target);
    auto memory = NetRecordStream::overMemory();
    memory->encode();
    memory->routeContext = RouteFlag::make(ZQ_ROUTE_SCHEDD, target, kSendZqMachine);
    memory->transactionCode = kSendZqMachine;
    Element *element = machine;
    // The order matters: endofrecord completes the record in memory, and only then can payloadOf
    // find a last fragment.
    buffered_ = machine && memory->route(element) && memory->endofrecord(1) &&
                payloadOf(memory->buffer(), context_);
    if (!buffered_) dprintfx(D::ALWAYS, "SendZqMachine: Failed to buffer machine context.\n");
}

bool SendZqMachineOutboundTransaction::sendContext() {
    const bool toCm = target_ == ZQ_ROUTE_CM;
    stream_->encode();
    if (!buffered_ ||
        !xdr_opaque(stream_->xdrs(), context_.data(), static_cast<u_int>(context_.size()))) {
        dprintfx(D::ALWAYS, toCm ? "SendZqMachine: Failed to send machine context to central manager.\n"
                                 : "SendZqMachine: Failed to send machine context to resouce manager.\n");
        return false;
    }
    if (!stream_->endofrecord(1)) {
        dprintfx(D::ALWAYS, toCm ? "SendZqMachine: Failed to send endofrecord to central manager.\n"
                                 : "SendZqMachine: Failed to send endofrecord to resource manager.\n");
        return false;
    }
    return true;
}

void SendZqMachineOutboundTransaction::do_command() {
    // Only the send decides status_; a missing answer from the collector is logged and does not
    // lower it.
    status_ = sendContext() ? 1 : 0;
    // The collector's answer is read even after a failed send.
    if (target_ == ZQ_ROUTE_CM) takeInterval();
}

void SendZqMachineOutboundTransaction::takeInterval() {
    static const char *const fn = "SendZqMachineOutboundTransaction::do_command";
    LmDaemon *daemon = LmDaemon::theLmDaemon;
    int interval = -1;
    stream_->decode();
    // The first skiprecord moves to the answer, the second drops what is left of it. Unless all
    // three steps succeed, the daemon's interval is untouched and the -1 goes nowhere.
    if (!stream_->skiprecord() || !stream_->route(interval) || !stream_->skiprecord()) {
        dprintfx(D::ALWAYS, "FAIRSHARE_WARNING: %s: Failed to receive FAIR_SHARE_INTERVAL value from the CM.\n", fn);
        return;
    }
    dprintfx(kFairShareFlag, "FAIRSHARE: %s: FAIR_SHARE_INTERVAL = %d in the CM.\n", fn, interval);
    if (daemon) daemon->takeFairShareInterval(interval, fn);
}
