/*
 * Answers one request for a step's credential: it reads the step id, looks the step up, checks the
 * asking machine, and only then turns the stream round to write the credential. A failure at any
 * stage sets status_ to 0 and writes no refusal code. The record stays referenced from findStep to
 * the release at the end, under one label.
 */
#include "schedd/commands/SendCredentialsInbound.h"

#include <cerrno>

#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/model/Machine.h"
#include "runtime/net/PeerIdentity.h"
#include "runtime/security/CredHalvane.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/LmDaemon.h"
#include "schedd/ScheddStep.h"
#include "schedd/commands/StepMachinePeer.h"

namespace {
constexpr const char *kFindLabel = "SendCredCmd::do_command->findStep";
}

void SendCredentialsInboundTransaction::do_command() {
    ZqStream &s = stream();
    const char *from = peer() ? peer()->name().c_str() : "";
    s.decode();
    if (!s.route(stepId_)) {
        dprintfx(D::ALWAYS, "SEND_CREDENTIALS: Cannot receive step id from %s. errno = %d.\n", from,
                 errno);
        status_ = 0;
        return;
    }
    dprintfx(D::COMMAND, "@@@ SendCredentials stepid %s\n", stepId_.c_str());
    LmDaemon *daemon = LmDaemon::theLmDaemon;
    ScheddStep *record = daemon ? daemon->registry().findStep(stepId_, kFindLabel) : nullptr;
    // Up to here no reference is held, so returning is fine; past this test each branch must run
    // on to rel_stepRef, or the reference leaks.
    if (!record) {
        dprintfx(D::ALWAYS, "SEND_CREDENTIALS: Unable to find step %s requested by %s.\n",
                 stepId_.c_str(), from);
        status_ = 0;
        return;
    }
    Step *step = record->step();
    Credential *credential = step->job() ? step->job()->credential() : nullptr;
    string why;
    if (!StepMachinePeer::isAssigned(step, peer(), why)) {
        dprintfx(D::ALWAYS, "SEND_CREDENTIALS: Step %s refused to %s: %s.\n", stepId_.c_str(), from,
                 why.c_str());
        status_ = 0;
    } else if (CredHalvane::configured() &&
               !CredHalvane::userInSecServicesGroup(currentPeerIdentity())) {
        status_ = 0;
    } else {
        // The route word is put on the stream before anything is encoded. Its low byte, 0x51, is
        // 81, the number of this transaction.
        s.routeContext = kRouteWord;
        s.transactionCode = RouteFlag::number(kRouteWord);
        s.encode();
        Element *const element = credential;
        // A step without a job, or a job without a credential, stops at the null test before route
        // is called.
        if (!credential || !s.route(element) || !s.endofrecord(1)) {
            dprintfx(D::ALWAYS, "SEND_CREDENTIALS: Unable to send credentials to %s for job %s.\n",
                     from, stepId_.c_str());
            status_ = 0;
        }
    }
    record->rel_stepRef(kFindLabel);
}
