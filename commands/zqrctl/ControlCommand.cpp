/*
 * Sends a control command to the master on a given host and reads back its integer answer. The
 * constructor loads the configuration and the local host name that the other methods work with,
 * and throws when there is no configuration. verifyConfig tells whether the calling user is an
 * administrator; sendTransaction does not call it, so the check is up to the caller.
 * sendTransaction uses isThisMachine to choose between a local socket and a network connection.
 */
#include "commands/zqrctl/ControlCommand.h"

#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "commands/frame/CommandFrame.h"
#include "runtime/base/Error.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/config/ZqMachineStanza.h"
#include "runtime/model/Machine.h"
#include "runtime/model/QueryParms.h"
#include "runtime/net/Connection.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/net/Socket.h"
#include "runtime/security/MachineAuth.h"
#include "runtime/security/UserDatabase.h"

namespace {
constexpr int kControl = 71;
constexpr int kProtocolVersion = 210;
constexpr const char *kMasterSocket = "/.master_sun";
}  // namespace

bool ControlCommand::isThisMachine(const std::string &host) const {
    // The stanza is looked up only when the names differ, to find out whether host is another name
    // of this machine.
    if (Machine::nameCompare(string(host.c_str()), string(localHost_.c_str())) == 0) return true;
    ZqConfig *config = ZqConfig::current();
    ZqMachineStanza *stanza = config ? config->findMachine(string(host.c_str())) : nullptr;
    if (!stanza) return false;
    const bool mine = stanza->answersTo(string(localHost_.c_str()));
    // Released only after answersTo, the last use of the stanza.
    stanza->rel_ref("ControlCommand");
    return mine;
}

ControlCommand::ControlCommand(const std::string &name) : name_(name) {
    cluster_ = readCommandConfiguration();
    if (!cluster_) throw new ZqError(1, "The configuration could not be read.");
    masterPath_ = cluster_->stringValue(Kw::MASTER).c_str();
    localHost_ = Socket::localHostName().c_str();
}

int ControlCommand::verifyConfig() {
    // Gives 0 for an administrator, -1 without a configuration, -2 when no administrators are
    // listed and -3 when the user is unknown or not among them.
    if (!cluster_) return -1;
    const std::vector<string> &admins = cluster_->administrators();
    if (admins.empty()) return -2;
    UserEntry me;
    if (lookUpUserById(getuid(), me) != 0) return -3;
    for (const string &a : admins)
        if (a == me.name) return 0;
    return -3;
}

int ControlCommand::sendTransaction(const CtlParms &parms, const std::string &host) {
    // A return of 0 means that sending did not succeed, and status stays -1. A return of 1 means
    // that the record went out: status is then 0 for an answer of 0, -3 for any other answer, and
    // still -1 when none could be read.
    status = -1;
    UserEntry me;
    if (lookUpUserById(getuid(), me) != 0) return 0;
    int error = 0;
    std::unique_ptr<ConnectionStream> c;
    if (isThisMachine(host)) {
        const std::string path = std::string(cluster_->stringValue(Kw::COMM).c_str()) + kMasterSocket;
        c = Connection::openUnix(path.c_str(), SOCK_STREAM, &error);
    } else {
        // Another machine's master believes what this machine's material
        // proves; without it the master refuses.
        if (!authInstalled_ && !cluster_->boolValue(Kw::MACHINE_AUTHENTICATION_OFF)) {
            string why;
            MachineAuth::Settings settings = MachineAuth::Settings::fromConfig();
            settings.machineName = string(localHost_.c_str());
            // A failed install leaves the flag false, so the next call tries again; after a
            // success the step is skipped.
            authInstalled_ = MachineAuth::install(settings, why) == 0;
        }
        const int port = cluster_->getServicePort(ZqService::Master, ZqCluster::kStream);
        c = Connection::open(host.c_str(), port, SOCK_STREAM, &error);
    }
    if (!c) return 0;
    auto *record = new ControlParms;
    record->get_ref(name_.c_str());
    record->commandType = parms.command;
    record->userName = me.name;
    record->userId = static_cast<int>(me.uid);
    for (const std::string &a : parms.args) record->hosts.push_back(string(a.c_str()));
    c->encode();
    const bool sent =
        Connection::writeHeader(*c, RouteFlag::make(ZQ_ROUTE_API, ZQ_ROUTE_MASTER, kControl),
                                kProtocolVersion) &&
        c->route(static_cast<Element *>(record)) && c->endofrecord(1);
    // Comes before the test of sent, so the reference is given back on both paths.
    record->rel_ref(name_.c_str());
    if (!sent) return 0;
    ::shutdown(c->get_fd(), SHUT_WR);
    int answer = 0;
    c->decode();
    if (!c->skiprecord() || !c->route(answer)) return 1;
    status = answer == 0 ? 0 : -3;
    return 1;
}
