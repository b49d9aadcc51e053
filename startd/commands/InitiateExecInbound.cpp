/*
 * Takes the order to start a parallel step's executable and passes it on to that step's starter.
 * The step id is read and checked before the starter table is searched; an outbound transaction is
 * then queued on the step and the ack sent. An answer of 1 therefore says that the order was
 * queued, not that the starter has received it.
 */
#include "startd/commands/InitiateExecInbound.h"

#include <cerrno>

#include "runtime/base/Log.h"
#include "runtime/store/StatusFile.h"
#include "runtime/stream/ZqStream.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/StarterTable.h"
#include "startd/commands/StarterOrdersOutbound.h"
#include "startd/commands/StatusCommands.h"

namespace {
constexpr const char *kLabel = "virtual void InitiateExecInboundCommand::do_command()";
}

void InitiateExecInboundCommand::do_command() {
    Startd *d = Startd::theStartd;
    stream_->decode();
    if (!stream_->route(stepId_)) {
        dprintfx(D::ALWAYS, "EXEC_START: Cannot read Step id. errno = %d\n", errno);
        setStatus(0);
        return;
    }
    dprintfx(0x20000000000ULL, "@@@ InitiateExec stepid %s\n", stepId_.c_str());
    dprintfx(0x100000, "EXEC_START: received START_FRGN_EXECUTABLE from schedd for job %s.\n",
             stepId_.c_str());
    // The daemon pointer is tested first because the table lookup below goes through it, and
    // fromOwningSchedd is given only an id that passed validStepId. A refusal here sends no ack.
    if (!d || !StatusFile::validStepId(stepId_) || !fromOwningSchedd(*this, stepId_, "EXEC_START")) {
        setStatus(0);
        return;
    }
    StartdStep *step = d->starterTable().getEntry(stepId_, kLabel);
    if (step) {
        // ack_ starts at -1 and changes only here, so an unknown step still gets an answer.
        ack_ = 1;
        step->enQueue(new InitiateExecOutboundTransaction(step));
    } else {
        dprintfx(D::ALWAYS,
                 "EXEC_START: Unable to locate job data for step %s. Can't contact starter.\n",
                 stepId_.c_str());
    }
    stream_->encode();
    if (!stream_->route(ack_) || !stream_->endofrecord(1))
        dprintfx(D::ALWAYS, "EXEC_START: Can't send ack. errno = %d\n", errno);
    if (step) StartdStep::rel_ref(step, kLabel);
}
