/*
 * Answers a command that has no implementation by logging its name, number and sender and setting
 * status 0, which marks the transaction failed.
 */
#include "runtime/process/PendingCommand.h"

#include "runtime/base/Log.h"
#include "runtime/model/Machine.h"
#include "runtime/net/CommandTable.h"
#include "runtime/process/NetProcess.h"

void failPendingCommand(InboundTransAction &t) {
    int number = t.transactionNumber();
    Machine *peer = t.peer();
    // Either the process object or the peer may be null, so both have a fallback text.
    dprintfx(D::ALWAYS,
             "%s: %s (%d) from %s is not served by this daemon yet; the transaction fails.\n",
             NetProcess::theNetProcess ? NetProcess::theNetProcess->myName() : programName(),
             transaction_name(number), number, peer ? peer->name().c_str() : "an unknown machine");
    t.setStatus(0);
}
