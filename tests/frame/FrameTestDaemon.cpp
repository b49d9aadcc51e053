// A small daemon built on the process frame, for the multi-process tests
// and the transaction benchmark (see FrameTestDaemon.h for its wire).
//
// Signals: SIGHUP reconfigures under the "Configuration" write lock and
// holds it until the file "release-hup" appears in the output directory;
// SIGTERM shuts down once, holding on until "release-term" appears.
#include "tests/frame/FrameTestDaemon.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "runtime/base/Log.h"
#include "runtime/model/Machine.h"
#include "runtime/net/CommandDriver.h"
#include "runtime/net/Connection.h"
#include "runtime/net/HierarchicalCommunique.h"
#include "runtime/net/SemaphoreConfig.h"
#include "runtime/process/Process.h"
#include "runtime/process/ZqNetProcess.h"
#include "runtime/security/MachineAuth.h"
#include "testing/TestDaemonSupport.h"

namespace {
// Serves small test requests over the frame and writes what happens as event lines. main builds
// the process object, whose initialize reads the options and fills the command table; a request
// then runs a handler's answer or do_command, which replies with one int. Two of the handlers make
// the daemon a client too: they queue an EchoOut, which sends an Echo request to another port. The
// two variables here carry option values from initialize to the handlers, so they must be set
// before requests are served.
string outputDir = ".";
string cmName;

// One line of the events file that the tests read.
void event(const string &line) {
    appendEvent(outputDir, line);
}

// Waits (bounded) for a file the test creates.
void waitForFile(const char *name) {
    string path = outputDir + "/" + name;
    // 3000 rounds of 10 ms make about 30 seconds. A file that never appears is not reported: the
    // caller simply goes on.
    for (int i = 0; i < 3000; ++i) {
        if (access(path.c_str(), F_OK) == 0) return;
        usleep(10000);
    }
}

class EchoIn : public IntRequestIn {
  public:
    using IntRequestIn::IntRequestIn;

  protected:
    int answer(int v) override {
        event(string::format("echo %d", v));
        return send_ack(v + 1);
    }
};

class CmOnlyIn : public EchoIn {
  public:
    using EchoIn::EchoIn;
    // Non-zero refuses the request. The null test comes first, so name() is not called without a
    // peer; a peer named exactly cmName gives 0 and the request is answered like a plain Echo.
    int commandFilter() override { return !peer() || !(peer()->name() == cmName); }
};

// Must be created with new, because terminated hands the object to a thread that deletes it. After
// a successful spawn the creator may use the pid it was given, but no longer the pointer.
class LoggedChild : public Process {
  protected:
    void terminated() override {
        int st = waitStatus();
        // A normal exit logs its code and a killed child the negated signal number: "exit 3" gives
        // 3, SIGKILL gives -9. Signal numbers start at 1, so the two ranges do not overlap.
        event(string::format("child %d exit %d", static_cast<int>(pid()),
                             WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st)));
        // The object goes with its child.
        Thread::start([](void *p) { delete static_cast<LoggedChild *>(p); }, this, "reaped");
    }
};

class SpawnIn : public IntRequestIn {
  public:
    using IntRequestIn::IntRequestIn;

  protected:
    // Spawns a shell that exits with code; answers its pid.
    int answer(int code) override {
        auto *child = new LoggedChild;
        string script = string::format("exit %d", code);
        // The pid is kept in a local because the child may end, and its object be deleted, before
        // the answer is sent.
        int pid = child->spawnl(nullptr, "/bin/sh", "sh", "-c", script.c_str(), nullptr);
        // After a failed spawn there is no child whose end would free the object. The negative pid
        // still goes back as the answer.
        if (pid < 0) delete child;
        return send_ack(pid);
    }
};

class EchoOut : public OutboundTransAction {
  public:
    // A tries value of 0 or less means no limit, see reInit.
    EchoOut(int value, int tries)
        : OutboundTransAction(FrameTest::kEcho, ZQ_SOCKET_STREAM), value_(value), tries_(tries) {}
    void do_command() override {
        stream_->encode();
        // route takes its argument by reference and also serves for reading, so it gets a copy;
        // value_ stays intact for a later attempt.
        int v = value_, ack = 0;
        if (!stream_->route(v) || !stream_->endofrecord(1) || !receive_ack(ack)) {
            status_ = 0;
            return;
        }
        event(string::format("answer %d", ack));
    }
    // Decides what follows a failed attempt, in this order: move to the other queue if one is set,
    // give up if the tries are used up, otherwise try again.
    int reInit(int attempts) override {
        event(string::format("attempt %d failed", attempts));
        if (elsewhere_) {
            MachineQueue *q = elsewhere_;
            // Cleared before the transaction is queued again, because the other queue may start
            // working on it at once. It also limits the move to one: a later failure goes on to
            // the tries check.
            elsewhere_ = nullptr;
            if (q->enQueue(this)) {
                q->rel_ref("EchoOut");
                return kRequeued;
            }
            q->rel_ref("EchoOut");
        }
        // With tries_ 3, attempts 1 and 2 lead to a retry and attempt 3 gives up.
        if (tries_ > 0 && attempts >= tries_) {
            event(string::format("gaveup %d", attempts));  // the give-up action
            return kGiveUp;
        }
        return kRetry;
    }
    // Takes over the caller's reference to q; reInit releases it after trying the move.
    void moveOnFailureTo(MachineQueue *q) { elsewhere_ = q; }

  private:
    int value_, tries_;
    MachineQueue *elsewhere_ = nullptr;
};

// Builds a new queue on each call, even for a host and port used before. The caller owns a
// reference and must release it or pass it on.
MachineQueue *queueTo(const string &host, int port) {
    auto *own = new MachineStreamQueue("", port);
    own->setHost(host);
    own->setTargetKind(ZQ_ROUTE_SCHEDD);
    own->setRetryDelay(50, 200);
    return own;
}

// Reads a request of a host name and three ints (the send commands).
bool readHostRequest(ZqStream &s, string &host, int &first, int &second, int &third) {
    s.decode();
    // The chain reads in wire order and stops at the first failure, leaving the remaining outputs
    // as the caller set them.
    return s.skiprecord() && s.route(host) && s.route(first) && s.route(second) && s.route(third);
}

class SendIn : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        string host;
        int port = 0, tries = 0, value = 0;
        if (!readHostRequest(stream(), host, port, tries, value)) {
            status_ = 0;
            return;
        }
        MachineQueue *q = queueTo(host, port);
        int queued = q->enQueue(new EchoOut(value, tries));
        q->rel_ref("SendIn");  // the queue lives while it sends
        status_ = send_ack(queued);
    }
};

class SendElsewhereIn : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        string host;
        int dead = 0, live = 0, value = 0;
        if (!readHostRequest(stream(), host, dead, live, value)) {
            status_ = 0;
            return;
        }
        auto *t = new EchoOut(value, 0);
        // Must come before enQueue: once queued, the transaction may run and fail on another
        // thread, and reInit has to find the second queue by then.
        t->moveOnFailureTo(queueTo(host, live));
        MachineQueue *q = queueTo(host, dead);
        int queued = q->enQueue(t);
        q->rel_ref("SendElsewhereIn");
        status_ = send_ack(queued);
    }
};

// The payload of the tree test: every node logs its delivery (a step id
// beginning "nodata" is one the node has no data for); the originator logs
// every failed destination it hears of.
class TestJobCmd : public HierJobCmd {
  public:
    static HierJobCmd *make() { return new TestJobCmd; }
    // completion is set before done->v(), since that call lets the waiting side go on and read it.
    // The event is logged earlier still, so the line is there when the waiter wakes.
    int deliver(Semaphore *done, int &completion, HierarchicalCommunique &) override {
        event(string("delivered ") + stepId);
        completion = strncmp(stepId.c_str(), "nodata", 6) == 0 ? HIC_NO_DATA : 1;
        done->v();
        return 1;
    }
    void reportFailure() override {
        string name;
        int code = 0;
        for (int i = 0; getErrorMachine(i, name, code); ++i)
            event(string::format("failed %s %d", name.c_str(), code));
    }
};

class CommuniqueIn : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        ZqStream &s = stream();
        s.decode();
        string step;
        int flag = 0, count = 0;
        // count is tested after it has been read, and its bounds keep a bad request from driving a
        // huge loop below; 0 hosts is allowed.
        if (!s.skiprecord() || !s.route(step) || !s.route(flag) || !s.route(count) || count < 0 ||
            count > 1000) {
            status_ = 0;
            return;
        }
        auto *c = new HierarchicalCommunique(ZQ_ROUTE_SCHEDD, ZQ_ROUTE_STARTD, flag);
        for (int i = 0; i < count; ++i) {
            string host;
            // Until rootSend takes c over, this method owns it and must delete it on an early
            // return.
            if (!s.route(host)) {
                delete c;
                status_ = 0;
                return;
            }
            c->destination(host);
        }
        HierJobCmd *cmd = HierJobCmd::createHierJobCmd();
        cmd->stepId = step;
        c->data(cmd);
        NetProcess *p = NetProcess::theNetProcess;
        c->originator(p ? p->netprocessAddress() : string());
        // Acknowledged before the sending starts, so 1 means the request was accepted and says
        // nothing about deliveries.
        status_ = send_ack(1);
        // If no thread can be started, the tree is sent from this handler; the requester already
        // has its answer and does not wait for it.
        if (Thread::start(HierarchicalCommunique::rootSend, c, "HierarchicalCommunique::rootSend") <
            0)
            HierarchicalCommunique::rootSend(c);
    }
};

class FrameTestDaemon : public ZqNetProcess {
  public:
    // Installed in the constructor so that createHierJobCmd makes TestJobCmd objects before the
    // first request comes in.
    FrameTestDaemon() : ZqNetProcess(1) { HierJobCmd::_allocFcn = TestJobCmd::make; }

    // It reads no configuration: a one-machine test cluster, authentication
    // off as MACHINE_AUTHENTICATION_OFF would set it.
    void do_sec_setup() override {
        MachineAuth::Settings off;
        off.off = true;
        string why;
        MachineAuth::install(off, why);
    }

    int initialize(int argc, char **argv) override {
        int rc = ZqNetProcess::initialize(argc, argv);
        // Stopping one short of argc guarantees that argv[i + 1] exists, so an option given last
        // without a value is ignored.
        for (int i = 1; i + 1 < argc; ++i) {
            string opt = argv[i];
            const char *value = argv[i + 1];
            if (opt == "-a") address_ = value;
            if (opt == "-p") port_ = atoi(value);
            if (opt == "-k") setRouteKind(atoi(value));
            if (opt == "-o") outputDir = value;
            if (opt == "-m") cmName = value;
            if (opt == "-t") receiveTimeoutMs_ = atoi(value);
            if (opt == "-l") logFile_ = value;
            // Base 0 accepts decimal, 0x hexadecimal and octal with a leading 0.
            if (opt == "-d") debugFlags_ = strtoull(value, nullptr, 0);
            if (opt == "-P") {
                const char *eq = strchr(value, '=');
                // atoi stops at the equals sign: "2=7000" stores port 7000 under kind 2.
                if (eq) ports_[atoi(value)] = atoi(eq + 1);
            }
        }
        CommandTable &table = CommandTable::instance();
        table.registerCommand(FrameTest::kEcho, "Echo", CommandDriver<EchoIn>::run);
        table.registerCommand(FrameTest::kCmOnly, "CmOnly", CommandDriver<CmOnlyIn>::run);
        table.registerCommand(FrameTest::kSpawn, "Spawn", CommandDriver<SpawnIn>::run);
        table.registerCommand(FrameTest::kSend, "Send", CommandDriver<SendIn>::run);
        table.registerCommand(FrameTest::kSendElsewhere, "SendElsewhere",
                              CommandDriver<SendElsewhereIn>::run);
        table.registerCommand(FrameTest::kCommunique, "Communique",
                              CommandDriver<CommuniqueIn>::run);
        table.registerCommand(HierarchicalCommunique::kMessage, "HierarchicalMessage",
                              CommandDriver<HierarchicalMessageIn>::run);
        table.registerCommand(HierarchicalCommunique::kFailure, "HierarchicalFailure",
                              CommandDriver<HierarchicalFailureIn>::run);
        // The current limits are read first, so those not set here keep their values.
        Connection::Limits l = Connection::limits();
        l.receiveTimeoutMs = receiveTimeoutMs_;
        l.connectTimeoutMs = 2000;
        Connection::setLimits(l);
        return rc;
    }

    void set_sigs() override {
        registerSignal(SIGHUP);
        registerSignal(SIGTERM);
    }

    void startThreads() override {
        if (startStreamConnectionThread() < 0) terminate(2);
        Thread::synchronize();
        // The port is asked of the listener because port_ is 0 without -p; a test learns the real
        // one from this line.
        event(string::format("ready %d", streamListener().port()));
    }

    void handleOpenReturn(int failed) override {
        if (failed) event("listen failed");
    }

    void handleSighup() override {
        static const char *const label = "virtual void FrameTestDaemon::handleSighup()";
        // The lock spans both event lines, so a test that has seen "reconfig holding" knows that
        // it is held until it creates the release file or the wait runs out.
        SemaphoreConfig::p(label);
        event("reconfig holding");
        init_params();
        waitForFile("release-hup");
        event("reconfig end");
        SemaphoreConfig::v(label);
    }

    void handleSigterm() override {
        // A further SIGTERM during the shutdown ends the process with 3, which a test can tell
        // from the 0 of a completed one.
        if (shuttingDown()) terminate(3);
        event("shutdown begin");
        shutdown();
        waitForFile("release-term");
        event("shutdown end");
        terminate(0);
    }

    const char *netprocessService() override { return nullptr; }
    int netprocessStreamPort() override { return port_; }
    string netprocessAddress() override { return address_; }
    const char *myName() override { return "frame_test_daemon"; }
    void form_logfilename(string &name) override { name = logFile_; }
    uint64_t get_debugflags() override { return debugFlags_; }
    int get_max_logbuffer_size() override { return 1000; }
    int daemonPort(int kind, SocketType type) override {
        // find is used because indexing would add a port 0 for a kind that -P did not name; such
        // kinds take the frame's own port.
        auto it = ports_.find(kind);
        return it != ports_.end() ? it->second : ZqNetProcess::daemonPort(kind, type);
    }

  private:
    string address_ = "127.0.0.1";
    string logFile_;
    int port_ = 0;
    int receiveTimeoutMs_ = 60000;
    // The -d option replaces these flags and does not add to them.
    uint64_t debugFlags_ = D::ALWAYS | D::HIERARCHICAL;
    std::map<int, int> ports_;
};
}  // namespace

int main(int argc, char **argv) {
    auto *daemon = new FrameTestDaemon;
    int rc = daemon->main(argc, argv);
    delete daemon;
    return rc;
}
