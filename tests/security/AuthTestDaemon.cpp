// A daemon on the process frame with machine authentication, for the
// security tests and the authentication benchmark (see AuthTestDaemon.h).
#include "tests/security/AuthTestDaemon.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "runtime/base/Log.h"
#include "runtime/model/Machine.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/net/CommandDriver.h"
#include "runtime/net/Connection.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/process/ZqNetProcess.h"
#include "runtime/security/MachineAuth.h"
#include "runtime/security/UserIdentity.h"
#include "testing/TestDaemonSupport.h"

namespace {
// Event directory shared by all the handlers through event(). It is the working directory until
// initialize() reads -o, and it is set before any listener is started.
string outputDir = ".";

void event(const string &line) {
    appendEvent(outputDir, line);
}

class EchoIn : public IntRequestIn {
  public:
    using IntRequestIn::IntRequestIn;

  protected:
    // The reply is v + 1, not v, so a caller can tell a computed answer from its own bytes coming
    // back: 41 is answered with 42. The peer can be null, in which case the event line shows "?".
    int answer(int v) override {
        event(string::format("echo %d from %s", v, peer() ? peer()->name().c_str() : "?"));
        return send_ack(v + 1);
    }
};

class RelayIn : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    // Reads host, port and value in that order, then calls the echo command on that other daemon.
    // The caller's reply waits until the nested call has finished. A request that cannot be read
    // sets status 0 and gets no acknowledgement.
    void do_command() override {
        ZqStream &s = stream();
        s.decode();
        string host;
        int port = 0, v = 0;
        if (!s.skiprecord() || !s.route(host) || !s.route(port) || !s.route(v)) {
            status_ = 0;
            return;
        }
        status_ = send_ack(relay(host, port, v));
    }

  private:
    // Returns the other daemon's answer, or -1 if connecting, sending or receiving fails. The
    // caller gets that -1 as an ordinary acknowledgement, so it sees a failed relay but not which
    // step failed. With v = 7 and a working echo the result is 8.
    static int relay(const string &host, int port, int v) {
        int error = 0;
        auto c = Connection::open(host.c_str(), port, SOCK_STREAM, &error);
        if (!c) return -1;
        int answer = -1;
        // The header, the value and the end of record must all be written before decode() turns
        // the stream round to read the answer.
        if (!Connection::writeHeader(
                *c, RouteFlag::make(ZQ_ROUTE_SCHEDD, ZQ_ROUTE_SCHEDD, AuthTest::kEcho), 210) ||
            !c->route(v) || !c->endofrecord(1))
            return -1;
        c->decode();
        if (!c->skiprecord() || !c->route(answer)) return -1;
        return answer;
    }
};

class ClaimIn : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        ZqStream &s = stream();
        s.decode();
        string user;
        if (!s.skiprecord() || !s.route(user)) {
            status_ = 0;
            return;
        }
        string why;
        // No credential travels with this command: the name in the request is checked against the
        // identity already in force for the connection. The reason in why is used only for the
        // refusal event.
        bool ok = UserIdentity::userMatches(user, &why);
        event(ok ? string("claim ") + user + " accepted" : string("claim refused: ") + why);
        status_ = send_ack(ok ? 1 : 0);
    }
};

class VouchIn : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        std::vector<char> credential;
        string why;
        if (MachineAuth::signUser(UserIdentity::current(), credential, why) < 0) {
            event(string("vouch refused: ") + why);
            // A refusal is still answered, with an empty credential, so the caller gets a complete
            // record and can tell it from a signed one by its length.
            credential.clear();
        }
        ZqStream &s = stream();
        s.encode();
        status_ = s.routeBytes(credential) && s.endofrecord(1);
    }
};

class PresentIn : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        ZqStream &s = stream();
        s.decode();
        std::vector<char> credential;
        string user;
        if (!s.skiprecord() || !s.routeBytes(credential) || !s.route(user)) {
            status_ = 0;
            return;
        }
        PeerIdentity proved;
        string why;
        // acceptUser() reports success as 0, which is turned into a bool here so that both checks
        // share one result and one reason.
        bool ok = MachineAuth::acceptUser(credential, proved, why) == 0;
        if (ok) {
            // userMatches() takes no identity argument, so the proved one is put in force for this
            // block. The scope holds a pointer to proved, which therefore has to be declared
            // outside it and outlive it.
            PeerIdentityScope scope(&proved);
            ok = UserIdentity::userMatches(user, &why);
        }
        event(ok ? string("present ") + user + " accepted" : string("present refused: ") + why);
        status_ = send_ack(ok ? 1 : 0);
    }
};

class NoticeIn : public IntRequestIn {
  public:
    using IntRequestIn::IntRequestIn;

  protected:
    // A notice has no answer.
    int answer(int v) override {
        event(string::format("notice %d from %s uid %d", v, peer() ? peer()->name().c_str() : "?",
                             static_cast<int>(currentPeerIdentity().uid)));
        // Hands back the current status unchanged where EchoIn sends an acknowledgement; the event
        // line is the only visible result.
        return status();
    }
};

class VersionsIn : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        ZqStream &s = stream();
        s.decode();
        string name;
        if (!s.skiprecord() || !s.route(name)) {
            status_ = 0;
            return;
        }
        Machine *m = Machine::get_machine(name);
        // A machine name that is not found is reported as version 0. The reply carries this
        // recorded version first and the version in force on this connection second, and the
        // reader must keep that order.
        int recorded = m ? m->getLastKnownVersion() : 0;
        int inForce = peerProtocolVersion();
        s.encode();
        status_ = s.route(recorded) && s.route(inForce) && s.endofrecord(1);
    }
};

class AuthTestDaemon : public ZqNetProcess {
  public:
    AuthTestDaemon() : ZqNetProcess(1) {}

    // The material comes from the command line (initialize), not from a
    // configuration.
    void do_sec_setup() override {}

    // The base class runs first and its result is returned at the end. Options are then parsed,
    // authentication is installed from them, and commands are registered last, so a failed install
    // returns -1 with none registered.
    int initialize(int argc, char **argv) override {
        int rc = ZqNetProcess::initialize(argc, argv);
        MachineAuth::Settings auth;
        // Authentication stays off unless -A is given; the key and certificate options alone do
        // not turn it on.
        auth.off = true;
        // The bound guarantees that argv[i + 1] exists, so a last argument without a value is
        // ignored. The index moves by one, so values are compared too and normally match nothing:
        // in "-p 9000 -o out", 9000 is passed over and -o is found at i = 3.
        for (int i = 1; i + 1 < argc; ++i) {
            string opt = argv[i];
            const char *value = argv[i + 1];
            if (opt == "-a") address_ = value;
            if (opt == "-p") port_ = atoi(value);
            if (opt == "-o") outputDir = value;
            if (opt == "-l") logFile_ = value;
            if (opt == "-K") auth.paths.keyPath = value;
            if (opt == "-C") auth.paths.certPath = value;
            if (opt == "-A") {
                auth.paths.authorizedKeysDir = value;
                auth.off = false;
            }
            if (opt == "-n") auth.machineName = value;
            if (opt == "-u") unix_.setPath(value);
            unix_.mode = 0666;  // every local user; SO_PEERCRED tells who
            if (opt == "-s") starter_.setPath(value);
            if (opt == "-t") auth.handshakeTimeoutMs = atoi(value);
            if (opt == "-d") dgramPort_ = atoi(value);
            if (opt == "-g") localDgram_.setPath(value);
            if (opt == "-G") privilegedDgram_.setPath(value);
        }
        // The starter and privileged datagram sockets restrict their peers by rule, while the
        // other two are opened to local users through file mode 0666.
        starter_.peerRule = LocalPeerRule::Privileged;
        localDgram_.mode = 0666;
        privilegedDgram_.peerRule = LocalPeerRule::Privileged;
        string why;
        if (MachineAuth::install(auth, why) < 0) {
            event(string("auth failed: ") + why);
            return -1;
        }
        CommandTable &table = CommandTable::instance();
        table.registerCommand(AuthTest::kEcho, "Echo", CommandDriver<EchoIn>::run);
        table.registerCommand(AuthTest::kRelay, "Relay", CommandDriver<RelayIn>::run);
        table.registerCommand(AuthTest::kClaim, "Claim", CommandDriver<ClaimIn>::run);
        table.registerCommand(AuthTest::kVouch, "Vouch", CommandDriver<VouchIn>::run);
        table.registerCommand(AuthTest::kPresent, "Present", CommandDriver<PresentIn>::run);
        table.registerCommand(AuthTest::kNotice, "Notice", CommandDriver<NoticeIn>::run);
        table.registerCommand(AuthTest::kVersions, "Versions", CommandDriver<VersionsIn>::run);
        // Starts from the current limits so that only these two change: 10 seconds to receive and
        // 2 seconds to connect. They also bound the outgoing call made by RelayIn.
        Connection::Limits l = Connection::limits();
        l.receiveTimeoutMs = 10000;
        l.connectTimeoutMs = 2000;
        Connection::setLimits(l);
        return rc;
    }

    // The stream listener is always started; the others only if their option gave a path or a port
    // above 0. Any failure terminates the daemon.
    void startThreads() override {
        if (startStreamConnectionThread() < 0) terminate(2);
        if (!unix_.path().empty() && enableUnixConnection(&unix_) < 0) terminate(2);
        if (!starter_.path().empty() && enableUnixConnection(&starter_) < 0) terminate(2);
        if (dgramPort_ > 0 && startDgramConnectionThread() < 0) terminate(2);
        for (UnixListenInfo *info : {&localDgram_, &privilegedDgram_})
            if (!info->path().empty() && enableUnixDgramConnection(info) < 0) terminate(2);
        Thread::synchronize();
        // Written after every requested listener is enabled, so a test can wait for this line
        // before connecting. The port is taken from the listener because port_ may still be 0, its
        // default.
        event(string::format("ready %d", streamListener().port()));
    }

    void set_sigs() override { registerSignal(SIGHUP); }
    const char *netprocessService() override { return nullptr; }
    int netprocessDgramPort() override { return dgramPort_; }
    int netprocessStreamPort() override { return port_; }
    string netprocessAddress() override { return address_; }
    const char *myName() override { return "auth_test_daemon"; }
    void form_logfilename(string &name) override { name = logFile_; }
    uint64_t get_debugflags() override { return D::ALWAYS; }
    int get_max_logbuffer_size() override { return 1000; }

  private:
    string address_ = "127.0.0.1";
    string logFile_;
    int port_ = 0;
    int dgramPort_ = 0;
    UnixListenInfo unix_;
    UnixListenInfo starter_;
    // Only the socket type is fixed here. The path stays unset until -g supplies one, and
    // startThreads() skips a listener whose path is empty.
    UnixListenInfo localDgram_{nullptr, SOCK_DGRAM};
    UnixListenInfo privilegedDgram_{nullptr, SOCK_DGRAM};
};
}  // namespace

int main(int argc, char **argv) {
    auto *daemon = new AuthTestDaemon;
    int rc = daemon->main(argc, argv);
    delete daemon;
    return rc;
}
