/*
 * Serves the two requests of configuration loaders against the configuration database. Both
 * handlers take the same path: drop the request's record, check that the connection proved a
 * configured machine, then act on the database under the peer's name. The raw configuration
 * request is answered on the stream and then registers the machine, while a deregistration sends
 * nothing back and reports its outcome in the log only.
 */
#include "master/commands/ConfigServiceCommands.h"

#include "master/ConfigDatabase.h"
#include "master/Master.h"
#include "master/commands/ProvedSender.h"
#include "runtime/base/Log.h"
#include "runtime/model/Machine.h"
#include "runtime/net/Socket.h"
#include "runtime/stream/ZqStream.h"

namespace {
constexpr uint64_t kConfigFlag = 0x80000;  // D_CONFIG
const char *const kNoDatabase = "%s: Tarvex is not configured to use a database.\n";

const char *myName() {
    return Master::theMaster ? Master::theMaster->myName() : "Tarv_master";
}

// The request has no body: its record is dropped before the next request
// on the connection is read.
bool requestRead(InboundTransAction &t) {
    ZqStream &s = t.stream();
    s.decode();
    const int read = s.skiprecord();
    if (!read) t.setStatus(0);
    return read != 0;
}
}  // namespace

void InboundRawConfiguratorTransAction::do_command() {
    if (!requestRead(*this)) return;
    // The whole configuration goes only to a machine of it.
    if (provedConfiguredSender(peer()).empty()) {
        // A refused requester gets no answer record, only status_ 0 on this side.
        logUnprovedSender(79, "A raw configuration request", peer());
        status_ = 0;
        return;
    }
    Machine *requester = peer();
    const string from = requester ? requester->name() : string("an unknown machine");
    dprintfx(D::COMMAND, "@@@ RawCfgCmd from %s\n", from.c_str());
    dprintfx(kConfigFlag, "%s: inbound raw trans action from machine %s.\n", myName(), from.c_str());
    ShmImage::Buffers raw;
    // The result is sent as the acknowledgment in either case. Without a database the requester
    // reads -1 and then the end of the record, with no count or buffers.
    int rc = ConfigDatabase::instance().rawBuffers(raw) ? 0 : -1;
    if (rc != 0) dprintfx(D::ALWAYS, kNoDatabase, myName());
    ZqStream &s = stream();
    s.encode();
    status_ = s.route(rc) ? 1 : 0;
    if (!status_) {
        dprintfx(D::ALWAYS, "%s: Unable to send acknowledgment to %s.\n", myName(), from.c_str());
        return;
    }
    if (rc == 0) {
        dprintfx(kConfigFlag, "%s: Writing count of raw buffers to configurator.\n", myName());
        // The count goes ahead of the buffers so that the receiver knows how many to read. Three
        // buffers make the record 0, 3, the three buffers, end of record.
        int count = static_cast<int>(raw.size());
        if (!s.route(count)) {
            dprintfx(D::ALWAYS, "%s: Unable to send data to %s\n", myName(), from.c_str());
            status_ = 0;
            return;
        }
        for (std::vector<char> &buffer : raw)
            if (!s.routeBytes(buffer)) {
                status_ = 0;
                break;
            }
    }
    if (status_) status_ = s.endofrecord(1) ? 1 : 0;
    // Reports a failed buffer and a failed end of record alike, which is why the loop above logs
    // nothing itself.
    if (!status_) dprintfx(D::ALWAYS, "%s: Unable to send data to %s\n", myName(), from.c_str());
    if (rc != 0) return;
    if (!requester) {
        dprintfx(D::ALWAYS, "%s: the requesting machine is not known; it is not registered.\n",
                 myName());
        return;
    }
    string why;
    // The answer has already been sent, so a failed registration shows only in the log.
    if (!ConfigDatabase::instance().registerHost(from, Socket::localHostName(), why))
        dprintfx(D::ALWAYS, "%s: %s could not be registered in the configuration database: %s\n",
                 myName(), from.c_str(), why.c_str());
}

void DeregisterHostCommandIn::do_command() {
    if (!requestRead(*this)) return;
    if (provedConfiguredSender(peer()).empty()) {
        logUnprovedSender(224, "A deregistration", peer());
        status_ = 0;
        return;
    }
    Machine *requester = peer();
    const string from = requester ? requester->name() : string("an unknown machine");
    dprintfx(D::COMMAND | kConfigFlag, "DeregisterHostCommandIn::do_command from %s\n", from.c_str());
    // Having no database is not a failure of the transaction: status_ stays as it was, here and
    // for an unknown machine below.
    if (!ConfigDatabase::instance().inUse()) {
        dprintfx(D::ALWAYS, "%s: Tarvex is not configured to use a database; %s is not deregistered.\n",
                 myName(), from.c_str());
        return;
    }
    if (!requester) {
        dprintfx(D::ALWAYS, "%s: the requesting machine is not known; nothing is deregistered.\n",
                 myName());
        return;
    }
    string why;
    if (!ConfigDatabase::instance().deregisterHost(from, why))
        dprintfx(D::ALWAYS, "%s: %s could not be deregistered from the configuration database: %s\n",
                 myName(), from.c_str(), why.c_str());
}
