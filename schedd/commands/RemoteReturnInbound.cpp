/*
 * Takes in a command result from another cluster and queues it for the host named in the record.
 * The record is reference counted: the command holds one reference from creation to its last use
 * and gives it back on both ways out. The acknowledgement goes out before the forwarding is tried,
 * so a 1 tells the sender that the record was read, not that it was passed on.
 */
#include "schedd/commands/RemoteReturnInbound.h"

#include "runtime/base/Log.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/config/ZqMachineStanza.h"
#include "runtime/model/ReturnData.h"
#include "runtime/process/RemoteReturnDataOutbound.h"
#include "runtime/stream/ZqStream.h"

namespace {
constexpr const char *kLabel = "virtual void RemoteReturnInboundTransaction::do_command()";
constexpr uint64_t kTrace = D::MULTICLUSTER | 0x20000000000ULL;
constexpr int kMoveJob = 143;

// Whether host has a machine stanza here: results go to no other host.
bool machineHere(const string &host) {
    // Only the existence of the stanza matters, so the reference that comes with the lookup is
    // given back at once. An empty host name is refused without a lookup.
    ZqConfig *config = ZqConfig::current();
    ZqMachineStanza *stanza = config && !host.empty() ? config->findMachine(host) : nullptr;
    if (!stanza) return false;
    stanza->rel_ref(kLabel);
    return true;
}
}  // namespace

// A failed send is only logged; the caller goes on as if the answer had left.
void RemoteReturnInboundTransaction::answer(int value) {
    if (!send_ack(value)) dprintfx(D::ALWAYS, "(VARNOK) %s: Error sending ack %d.\n", kLabel, value);
}

void RemoteReturnInboundTransaction::do_command() {
    dprintfx(kTrace, "(VARNOK) %s: Received RemoteReturnCmd.\n", kLabel);
    auto *record = new ReturnData;
    // Taken before the record is filled, so that the failure path and the normal end can both
    // finish with one rel_ref under the same label.
    record->get_ref(kLabel);
    stream_->decode();
    if (!record->routeFastPath(*stream_)) {
        dprintfx(D::ALWAYS, "(VARNOK) %s: Cannot returnData object.\n", kLabel);
        answer(0);
        record->rel_ref(kLabel);
        return;
    }
    dprintfx(kTrace,
             "(VARNOK) ReturnData data members: rc = %d, desthostname = %s socketport = %d type "
             "= %d, cmd = %d flags = %d timestamp = %d\nmessages = %s\n",
             record->rc, record->desthostname.c_str(), record->socketport, record->dataType, record->cmd,
             record->flags, record->timestamp, record->messageText().c_str());
    answer(1);
    dprintfx(kTrace, "(VARNOK) %s: Sending return record to host %s.\n", kLabel,
             record->desthostname.c_str());
    if (machineHere(record->desthostname)) {
        auto *t = new RemoteReturnDataOutboundTransaction(record, record->desthostname);
        if (!t->queue())
            dprintfx(D::ALWAYS, "(VARNOK) %s: Cannot queue the return record to %s port %d.\n",
                     kLabel, record->desthostname.c_str(), record->socketport);
    } else {
        dprintfx(D::ALWAYS, "(VARNOK) %s: Could not obtain machine object for host %s.\n", kLabel,
                 record->desthostname.c_str());
    }
    // The release of a moved job (RemoveMovedJobCmd) is not built: the
    // result is only logged.
    if (record->cmd == kMoveJob && record->flags == 1)
        dprintfx(D::ALWAYS, "(VARNOK) %s: The moved job's former Schedd is not told (rc = %d).\n",
                 kLabel, record->rc);
    // Stays last because the log calls above still read the record's fields.
    record->rel_ref(kLabel);
}
