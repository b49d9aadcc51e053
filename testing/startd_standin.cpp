// startd_standin: an execution daemon as the job-queue daemon sees it, one
// per loopback address (testing/README.md). It takes the communiques of
// the job-queue daemon (HierarchicalMessage, 103), records their payloads,
// delivers them as its script says and passes them on down the tree
// through the runtime's communique, so failures go back to the originator
// as HierarchicalFailure (102). It answers the flat orders (vacate 56,
// complete 89, initiate 64) and reads preempt 95, resume 96 and the
// wall-clock extension 35. The reports its test scripts in DIR/reports
// (JobStatus 63, HierarchicalStatusCmd 158, AcctUpdate 60,
// HierarchicalAcctCmd 160, MpichTerminateStepCmd 166) go to the job-queue
// daemon from its own address.
//
//   startd_standin -a ADDRESS -p PORT -s SCHEDD_PORT -o DIR
//                  [-m take|refuse|close] [-v 1|-1|none] [-c 1|0] [-i 1|-1]
//                  [-M MACHINE,MACHINE,...]
//
// Every record goes as one line into DIR/events; "ready" once listening.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "runtime/base/Log.h"
#include "runtime/model/HierarchicalData.h"
#include "runtime/model/Job.h"
#include "runtime/model/Machine.h"
#include "runtime/net/CommandDriver.h"
#include "runtime/net/CommandTable.h"
#include "runtime/net/Connection.h"
#include "runtime/net/HierarchicalCommunique.h"
#include "runtime/process/ZqNetProcess.h"
#include "runtime/security/MachineAuth.h"
#include "runtime/stream/ZqStream.h"
#include "runtime/sync/Thread.h"
#include "testing/StartdReports.h"
#include "testing/TestDaemonSupport.h"

namespace {
// The script settings are file-wide because the payloads and request handlers are created through
// plain functions that get no reference to the daemon. StartdStandinDaemon::initialize fills them
// from the command line.
string outputDir = ".";
// What a delivered payload does: take it, refuse it, or (close) drop the
// connection before the message is read.
string mode = "take";
// The vacate answer: 1, -1, or none (the connection closes unanswered).
string vacateAck = "1";
// Unlike the vacate answer, these two are plain numbers: the complete and initiate orders have no
// unanswered variant.
int completeAck = 1;
int initiateAck = 1;

void event(const string &line) { appendEvent(outputDir, line); }

// Shared end of the three deliver methods. The completion is stored before the semaphore is
// raised, so a waiter that wakes finds it set: 0 in mode "refuse", 1 otherwise. done may be null,
// and then nobody is signalled.
int delivered(Semaphore *done, int &completion) {
    completion = mode == "refuse" ? 0 : 1;
    if (done) done->v();
    return completion;
}

// Replaces the delivery of a start order with a line in the events file; no step is started. The
// constructor hooks make() into JobStartOrder, so the runtime creates this class when it needs a
// start order.
class StandinStartOrder : public JobStartOrder {
  public:
    explicit StandinStartOrder(int orderFlag) : JobStartOrder(orderFlag) {}
    static JobStartOrder *make(int orderFlag) { return new StandinStartOrder(orderFlag); }
    int deliver(Semaphore *done, int &completion, HierarchicalCommunique &) override {
        // An order that carries no job is still recorded, with "none" in place of the job's id.
        event(string::format("order %s %s", stepId.c_str(),
                             job() ? job()->id().c_str() : "none"));
        return delivered(done, completion);
    }
};

class StandinJobCmd : public HierJobCmd {
  public:
    static HierJobCmd *make() { return new StandinJobCmd; }
    int deliver(Semaphore *done, int &completion, HierarchicalCommunique &) override {
        string second;
        // The node list may be absent, which the loop condition tests along with the bound. The
        // comma goes before each name but the first, so n1 and n2 give "n1,n2" and no list gives
        // "[]" in the line.
        for (int i = 0; failedNodes && i < failedNodes->size(); ++i)
            second += (i ? "," : "") + (*failedNodes)[i];
        // The last word is "none" when the command carried no value, which keeps it apart from a
        // value of 0.
        event(string::format("command %d %s %lld [%s] %s", command, stepId.c_str(),
                             static_cast<long long>(dispatchTime), second.c_str(),
                             valuePresent ? string::format("%d", value).c_str() : "none"));
        return delivered(done, completion);
    }
};

class StandinMasterPort : public HierMasterPort {
  public:
    static HierMasterPort *make() { return new StandinMasterPort; }
    int deliver(Semaphore *done, int &completion, HierarchicalCommunique &) override {
        event(string::format("masterport %s %d %s", stepId.c_str(), masterPort, masterHost.c_str()));
        return delivered(done, completion);
    }
};

// Handles command 103. Modes "take" and "refuse" both go through the runtime's own reading and
// differ only later, in delivered(); "close" is decided here, before anything is read.
class MessageIn : public HierarchicalMessageIn {
  public:
    using HierarchicalMessageIn::HierarchicalMessageIn;
    void do_command() override {
        if (mode != "close") return HierarchicalMessageIn::do_command();
        // The event is written although the payload stays unread, so the line can name only the
        // command number and no step.
        event("closed 103");
        status_ = 0;
    }
};

// A request of one step id; false when it is cut short.
bool readStepId(InboundTransAction &t, string &id) {
    // The stream must be decoding before skiprecord moves it to the start of the request. The id
    // is routed only if that worked.
    ZqStream &s = t.stream();
    s.decode();
    return s.skiprecord() && s.route(id);
}

class VacateIn : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        string id;
        if (!readStepId(*this, id)) {
            status_ = 0;
            return;
        }
        // Recorded before the answer is chosen, so a vacate that is to stay unanswered still
        // leaves its line.
        event("vacate " + id);
        if (vacateAck == "none") {
            status_ = 0;
            return;
        }
        // The setting is text because it may also be "none"; here "-1" becomes -1. The result of
        // sending the acknowledgement becomes the transaction's status.
        status_ = send_ack(atoi(vacateAck.c_str()));
    }
};

// Common handler for orders that name a step and want a number back. A request cut short gets
// neither an event nor an answer.
class AnsweredIn : public InboundTransAction {
  public:
    AnsweredIn(ZqStream &s, Machine *peer, const char *what, int answer)
        : InboundTransAction(s, peer), what_(what), answer_(answer) {}
    void do_command() override {
        string id;
        if (!readStepId(*this, id)) {
            status_ = 0;
            return;
        }
        event(string::format("%s %s", what_, id.c_str()));
        status_ = send_ack(answer_);
    }

  private:
    // Only the pointer is kept, so the text must outlive the handler; the subclasses pass string
    // literals.
    const char *what_;
    int answer_;
};

class CompleteIn : public AnsweredIn {
  public:
    // completeAck is read when the request object is made, not when the command is registered. The
    // two-argument constructor leaves the event word and the answer out of what CommandDriver has
    // to supply.
    CompleteIn(ZqStream &s, Machine *peer) : AnsweredIn(s, peer, "complete", completeAck) {}
};

class InitiateIn : public AnsweredIn {
  public:
    InitiateIn(ZqStream &s, Machine *peer) : AnsweredIn(s, peer, "initiate", initiateAck) {}
};

// Orders that get no answer.
class ReadOnlyIn : public InboundTransAction {
  public:
    ReadOnlyIn(ZqStream &s, Machine *peer, const char *what)
        : InboundTransAction(s, peer), what_(what) {}
    void do_command() override {
        string id;
        // The status alone tells whether the step id was read; nothing is sent back, and an order
        // cut short leaves no event.
        status_ = readStepId(*this, id) ? 1 : 0;
        if (status_) event(string::format("%s %s", what_, id.c_str()));
    }

  private:
    const char *what_;
};

class PreemptIn : public ReadOnlyIn {
  public:
    PreemptIn(ZqStream &s, Machine *peer) : ReadOnlyIn(s, peer, "preempt") {}
};

class ResumeIn : public ReadOnlyIn {
  public:
    ResumeIn(ZqStream &s, Machine *peer) : ReadOnlyIn(s, peer, "resume") {}
};

class ExtendIn : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        string id;
        int64_t seconds = 0;
        int hard = 0, soft = 0;
        ZqStream &s = stream();
        s.decode();
        // The reads follow the order on the wire: step id, 64-bit seconds, then two ints. The
        // first that fails ends the chain, and a separate event is written so that the order does
        // not vanish unseen.
        if (!s.skiprecord() || !s.route(id) || !s.route(seconds) || !s.route(hard) ||
            !s.route(soft)) {
            event("extend cut short");
            status_ = 0;
            return;
        }
        event(string::format("extend %s %lld %d %d", id.c_str(), static_cast<long long>(seconds),
                             hard, soft));
    }
};

// The machines of the cluster, as an administration file would name them:
// a step's machine list reads only known machines.
void knowMachines(const char *names) {
    // Empty names are skipped. For "a,,b" the pointer moves 2 past "a,", then 1 past the second
    // comma, then 1 onto the closing null, which ends the loop; a trailing comma is harmless too.
    for (const char *p = names; *p;) {
        const char *comma = strchr(p, ',');
        size_t n = comma ? static_cast<size_t>(comma - p) : strlen(p);
        if (n > 0) Machine::add_machine(string(std::string(p, n).c_str()));
        p += n + (comma ? 1 : 0);
    }
}

class StartdStandinDaemon : public ZqNetProcess {
  public:
    StartdStandinDaemon() : ZqNetProcess(1) {
        // The allocation hooks are static members of the runtime's classes, so setting them
        // affects the whole process. They are set in the constructor, ahead of startThreads, where
        // the listener starts.
        JobStartOrder::_allocFcn = StandinStartOrder::make;
        HierJobCmd::_allocFcn = StandinJobCmd::make;
        HierMasterPort::_allocFcn = StandinMasterPort::make;
    }

    void do_sec_setup() override {
        // The settings are made here with authentication off instead of being taken from the
        // configuration, as fromConfig() would do.
        MachineAuth::Settings off;
        off.off = true;
        string why;
        MachineAuth::install(off, why);
    }

    int initialize(int argc, char **argv) override {
        // The base class goes first and its result is what this method returns; the options are
        // read and the commands registered whatever it was.
        int rc = ZqNetProcess::initialize(argc, argv);
        // Moves one word at a time, so values are compared as options too. With "-v -1" the first
        // pass sets vacateAck to "-1" and the next finds that "-1" matches no option. An option in
        // last place has no value and is not looked at.
        for (int i = 1; i + 1 < argc; ++i) {
            string opt = argv[i];
            const char *value = argv[i + 1];
            if (opt == "-a") address_ = value;
            if (opt == "-p") port_ = atoi(value);
            if (opt == "-s") scheddPort_ = atoi(value);
            if (opt == "-o") outputDir = value;
            if (opt == "-m") mode = value;
            if (opt == "-v") vacateAck = value;
            if (opt == "-c") completeAck = atoi(value);
            if (opt == "-i") initiateAck = atoi(value);
            if (opt == "-M") knowMachines(value);
        }
        // Formed after the loop because -o may stand anywhere on the line.
        logFile_ = outputDir + "/log";
        CommandTable &table = CommandTable::instance();
        table.registerCommand(HierarchicalCommunique::kMessage, "HierarchicalMessageCmd",
                              CommandDriver<MessageIn>::run);
        table.registerCommand(56, "StartdVacate", CommandDriver<VacateIn>::run);
        table.registerCommand(89, "CompleteJob", CommandDriver<CompleteIn>::run);
        table.registerCommand(64, "InitiateExec", CommandDriver<InitiateIn>::run);
        table.registerCommand(95, "StartdPreempt", CommandDriver<PreemptIn>::run);
        table.registerCommand(96, "StartdResume", CommandDriver<ResumeIn>::run);
        table.registerCommand(35, "ExtendWallClockLimits", CommandDriver<ExtendIn>::run);
        // Reads the current limits, changes two and puts them back, so the others keep their
        // values: 10 seconds to receive, 2 to connect.
        Connection::Limits l = Connection::limits();
        l.receiveTimeoutMs = 10000;
        l.connectTimeoutMs = 2000;
        Connection::setLimits(l);
        return rc;
    }

    void set_sigs() override { registerSignal(SIGTERM); }
    void handleSigterm() override { terminate(0); }

    // Order matters to a test that waits for "ready": the line is written only after the listener
    // thread was started and the report script was handed over. A thread that cannot be started
    // ends the process with status 2.
    void startThreads() override {
        if (startStreamConnectionThread() < 0) terminate(2);
        Thread::synchronize();
        standin::followReportScript(outputDir, address_, scheddPort_);
        event("ready");
    }
    void handleOpenReturn(int failed) override {
        // Only a failed listen leaves a line, so a missing "listen failed" is the sole trace of
        // success here.
        if (failed) event("listen failed");
    }

    int transactionOrigin() override { return ZQ_ROUTE_STARTD; }
    const char *netprocessService() override { return nullptr; }
    int netprocessStreamPort() override { return port_; }
    string netprocessAddress() override { return address_; }
    const char *myName() override { return "startd_standin"; }
    void form_logfilename(string &name) override { name = logFile_; }
    uint64_t get_debugflags() override { return D::ALWAYS | D::HIERARCHICAL ; }
    int get_max_logbuffer_size() override { return 1000; }
    int daemonPort(int kind, SocketType type) override {
        if (kind == ZQ_ROUTE_STARTD) return port_;
        if (kind == ZQ_ROUTE_SCHEDD) return scheddPort_;
        return ZqNetProcess::daemonPort(kind, type);
    }

  private:
    string address_ = "127.0.0.1";
    string logFile_;
    // Stays 0 when -p is not given, and scheddPort_ likewise without -s.
    int port_ = 0;
    int scheddPort_ = 0;
};
}  // namespace

int main(int argc, char **argv) {
    auto *daemon = new StartdStandinDaemon;
    // Runs the daemon through the base class, which calls the overrides above; the exit status is
    // whatever it returns.
    int rc = daemon->main(argc, argv);
    delete daemon;
    return rc;
}
