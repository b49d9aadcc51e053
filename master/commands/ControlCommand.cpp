/*
 * Receives an administrator's Control record, decides whether its sender may give orders, answers,
 * and passes the order to the master. do_command() decodes the record and holds a reference to it
 * until dispatch() is done. senderIsAdministrator() weighs what the connection proved against the
 * user the record names. The answer goes out before the order is carried out, so it tells the
 * sender about admission and not about the outcome.
 */
#include "master/commands/ControlCommand.h"

#include "master/Master.h"
#include "runtime/base/Log.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/model/Machine.h"
#include "runtime/model/QueryParms.h"
#include "runtime/net/PeerIdentity.h"
#include "runtime/security/CredHalvane.h"
#include "runtime/security/UserIdentity.h"
#include "runtime/stream/ZqStream.h"

namespace {
const char *const kLabel = "void ControlCommand::do_command()";

// Without a current configuration or a cluster the list is empty, and named() then admits nobody.
std::vector<string> administrators() {
    ZqCluster *c = ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
    return c ? c->administrators() : std::vector<string>();
}

bool named(const string &name, const std::vector<string> &admins) {
    for (const string &admin : admins)
        if (admin == name) return true;
    return false;
}
}  // namespace

bool ControlCommand::senderIsAdministrator(const ControlParms &record) {
    const PeerIdentity &peer = currentPeerIdentity();
    // Where this is configured, the group alone decides: neither the administrator list nor the
    // user in the record is consulted.
    if (CredHalvane::configured()) return CredHalvane::userInSecAdminGroup(peer);
    const std::vector<string> admins = administrators();
    switch (peer.source) {
        case PeerIdentity::Source::LocalProcess:
        // Both conditions must hold. If the connection proved user u1, an administrator, and the
        // record names u2, the order is refused even when u2 is an administrator too.
        case PeerIdentity::Source::SignedUser:
            // The proved user decides; a record naming someone else is a
            // claim that does not hold.
            return UserIdentity::isAdministrator(peer, admins) && record.userName == peer.userName;
        case PeerIdentity::Source::Machine:
            // Only a root process of a cluster machine holds its key: that
            // machine vouches for the user it names.
            return named(record.userName, admins);
        default:
            return false;
    }
}

void ControlCommand::do_command() {
    // This empty record is only a placeholder: once a Control record is decoded, it is released
    // and the pointer moves to the decoded one. That way record is valid and held once on both
    // paths.
    auto *record = new ControlParms;
    record->get_ref(kLabel);
    dprintfx(0x20000000000ULL, "@@@ Control\n");
    ZqStream &s = stream();
    s.decode();
    Element *element = nullptr;
    int rc = Element::route_decode(s, element);
    if (rc && element && element->sub_type() == ZQ_TYPE_CONTROL_PARMS) {
        record->rel_ref(kLabel);
        record = static_cast<ControlParms *>(element);
        record->get_ref(kLabel);
        // Cleared because record now owns the object; otherwise the deallocate() below would free
        // it while it is in use.
        element = nullptr;
    } else {
        // An element of another type decodes well but is treated as a failed receipt, and is freed
        // below.
        rc = 0;
    }
    if (element) element->deallocate();
    if (!rc) {
        dprintfx(D::ALWAYS, "Master: Cannot receive command parameters, command not executed.\n");
        record->rel_ref(kLabel);
        status_ = 0;
        return;
    }
    dprintfx(D::GENERAL, "Received Control command \n");
    const bool admitted = senderIsAdministrator(*record);
    if (!admitted)
        dprintfx(D::ALWAYS, "Only the Tarvex administrator is permitted to issue control commands.\n");
    s.encode();
    int answer = admitted ? 0 : -1;
    status_ = s.route(answer);
    if (status_) status_ = s.endofrecord(1) ? 1 : 0;
    // Depends on admission alone, not on status_: an admitted order is carried out even if the
    // answer could not be sent.
    if (admitted) dispatch(*record);
    record->rel_ref(kLabel);
}

void ControlCommand::dispatch(ControlParms &record) {
    Master *m = Master::theMaster;
    if (!m) return;
    // Indexed by command code, so the position of each line matters. Each takes the same three
    // arguments in the same order: user name, uid, machine.
    static const char *const lines[] = {
        nullptr,
        "Got SHUTDOWN command from \"%s\" with uid = %d on machine \"%s\"\n",
        "Got RECYCLE command from \"%s\" with uid = %d on machine \"%s\"\n",
        "Got RECONFIG command from \"%s\" with uid = %d on machine \"%s\"\n",
        "Got DRAIN command from \"%s\" with uid = %d on machine \"%s\"\n",
        "Got DRAINSTARTD command from \"%s\" with uid = %d on machine \"%s\"\n",
        "Got DRAINSCHEDD command from \"%s\" with uid = %d on machine \"%s\"\n",
        "Got DRAINCLASS command from \"%s\" with uid = %d on machine \"%s\"\n",
        "Got FLUSH command from \"%s\" with uid = %d on machine \"%s\"\n",
        nullptr,
        "Got SUSPEND command from \"%s\" with uid = %d on machine \"%s\"\n",
        "Got RESUME command from \"%s\" with uid = %d on machine \"%s\"\n",
        "Got RESUMESTARTD command from \"%s\" with uid = %d on machine \"%s\"\n",
        "Got RESUMESCHEDD command from \"%s\" with uid = %d on machine \"%s\"\n",
        "Got RESUMECLASS command from \"%s\" with uid = %d on machine \"%s\"\n",
        "Got CAPTURE command from \"%s\" with uid = %d on machine \"%s\"\n",
        nullptr,
        nullptr,
        nullptr,
        "Got DUMPLOGS command from \"%s\" with uid = %d on machine \"%s\"\n"};
    const int code = record.commandType;
    // Codes outside 0 to 19 and the null entries share the unknown line. Code 9 is in range but
    // finds a null, so it is logged as unknown and falls to the default case below.
    const char *line = code >= 0 && code < 20 ? lines[code] : nullptr;
    if (!line) line = "Got unknown command from \"%s\" with uid = %d on machine \"%s\"\n";
    const string from = peer() ? peer()->name() : string();
    dprintfx(D::ALWAYS, line, record.userName.c_str(), record.userId, from.c_str());
    switch (code) {
        case 1: m->shutdownCmd(); break;
        case 2: m->restart_master(); break;
        case 3: m->reconfigCmd(); break;
        // Code 4 falls through to 5, so a plain drain reaches only the startd; the schedd is
        // drained by code 6. Codes 11 and 12 pair up the same way for resume.
        case 4:
        case 5: m->sendDrainCommand(Master::KIND_STARTD); break;
        case 6: m->sendDrainCommand(Master::KIND_SCHEDD); break;
        case 7: m->sendDrainClassCommand(Master::KIND_STARTD, &record); break;
        case 8: m->sendFlushCommand(); break;
        case 10: m->sendSuspendCommand(); break;
        case 11:
        case 12: m->sendResumeCommand(Master::KIND_STARTD); break;
        case 13: m->sendResumeCommand(Master::KIND_SCHEDD); break;
        case 14: m->sendResumeClassCommand(Master::KIND_STARTD, &record); break;
        case 15: m->sendAcctEventCommand(&record); break;
        case 19: m->sendDumplogsCommand(); break;
        default: break;
    }
}
