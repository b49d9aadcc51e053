/*
 * Handles the commands that reach a running starter over a connection: each handler class reads
 * its arguments from the stream, acts on the job manager or the starter, and answers where the
 * exchange calls for it. registerStarterCommands ties each command number to one handler through
 * CommandDriver. Handlers built on ManagedIn run only once a job manager exists; ping, job step
 * delivery and the spool move derive straight from InboundTransAction because they must also work
 * before that. The shared state is reached through Starter::theStarter, which leads to the job
 * manager, its step and its status record. In status_, zero marks a command that failed or was
 * ignored.
 */
#include "starter/StarterCommands.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "runtime/base/Log.h"
#include "runtime/config/ZqLimit.h"
#include "runtime/model/Job.h"
#include "runtime/model/Step.h"
#include "runtime/net/CommandDriver.h"
#include "runtime/net/CommandTable.h"
#include "runtime/net/PeerIdentity.h"
#include "runtime/stream/ZqStream.h"
#include "starter/JobMgr.h"
#include "starter/Starter.h"
#include "starter/StarterConfig.h"

namespace {
// Bound on the process ids one TaskInstancePidsUpdateCmd may carry.
constexpr int kMaxPids = 65536;

Starter *starter() {
    return Starter::theStarter;
}
// Folds two cases into one null: no Starter object yet, and a Starter whose job manager has not
// been created. Callers therefore need to test a single pointer.
JobMgr *manager() {
    return starter() ? starter()->jobMgr() : nullptr;
}

// A transaction that needs a job manager: before one exists it is logged
// and changes nothing.
class ManagedIn : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    // Final, so a derived handler can supply only run() and cannot bypass the job manager check.
    // The stream is already set to decode when run() starts; a handler that sends must call
    // encode() first.
    void do_command() final {
        stream_->decode();
        if (!manager()) {
            dprintfx(D::ALWAYS, "%s %s received before a job step is assigned; ignored.\n",
                     Starter::step_id, transaction_name(transactionNumber()));
            status_ = 0;
            return;
        }
        run(*manager());
    }

  protected:
    // A failure line prints the step id, the values given and errno; its
    // conversions are counted when it is compiled, so that no line reads
    // an argument it was not given.
    template <int Values>
    struct FailureLine {
        // Being consteval, this turns the throw into a compile error. For example, "%s Could not
        // route pid %d, errno=%d." has three conversions, which fits Values = 1 (1 + 2), while
        // "%%" counts as none. Only the number is compared, so the text itself must keep the
        // order: step id first, then the value, then errno as an integer.
        consteval FailureLine(const char *line) : text(line) {
            int conversions = 0;
            for (const char *p = line; *p; ++p) {
                if (*p != '%') continue;
                if (p[1] == '%')
                    ++p;
                else
                    ++conversions;
            }
            if (conversions != Values + 2) throw "the line takes the step id, its values and errno";
        }
        const char *text;
    };

    // Called with the job manager that do_command() has just found, so an override need not look
    // it up or test it.
    virtual void run(JobMgr &mgr) = 0;
    // Returns void so that a handler can write "return failed(...)" to log, clear status_ and
    // leave in one statement. errno is read here, so call it directly after the operation that
    // failed; a call in between could overwrite the value.
    void failed(FailureLine<0> line) {
        dprintfx(D::ALWAYS, line.text, Starter::step_id, errno);
        status_ = 0;
    }
    void failed(FailureLine<1> line, int value) {
        dprintfx(D::ALWAYS, line.text, Starter::step_id, value, errno);
        status_ = 0;
    }
};

// Needs no job manager, so it answers even before a step is assigned. The result of the ack
// becomes the result of the command.
class PingIn : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override { status_ = send_ack(1); }
};

// Receives the job this starter is to run, which is why it cannot wait for a job manager. The
// first valid delivery is handed to assignJob(); a later one is accepted only if it carries the id
// of the job already held, and then refreshes just the network count.
class JobStepIn : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        dprintfx(D::ALWAYS, "%s Received JOB STEP command.\n", Starter::step_id);
        // The new job carries a reference under the tag "Starter job". Each path that does not
        // hand the job to assignJob() must release it under that same tag, or the object is
        // leaked.
        Job *job = Job::createNew("Starter job");
        Element *element = job;
        stream_->decode();
        if (!stream_->route(element) || !stream_->skiprecord()) {
            dprintfx(D::ALWAYS, "%s Could not receive job step from Startd.\n", Starter::step_id);
            job->rel_ref("Starter job");
            status_ = 0;
            return;
        }
        // Null on the first delivery. Otherwise the ids decide: a different id is refused without
        // an ack, and the held job stays untouched.
        Job *held = starter()->job();
        if (held && !(held->id() == job->id())) {
            dprintfx(D::ALWAYS,
                     "%s Received job step %s from Startd while processing another job step %s.\n",
                     Starter::step_id, job->id().c_str(), held->id().c_str());
            job->rel_ref("Starter job");
            status_ = 0;
            return;
        }
        // The ack goes out before assignJob(), so the sender's answer does not depend on what
        // assigning the job sets off. A failed ack is only logged, and the job is still taken on.
        if (!send_ack(1)) dprintfx(D::ALWAYS, "Job -.-.- could not send ack to Startd.\n");
        JobStep::Cursor c;
        if (Step *step = job->getFirstJobStep(c))
            starter()->setNetworkCount(step->number_of_networks());
        // A repeat of the job already held: the fresh copy is dropped and the running one kept, so
        // the job is not assigned twice.
        if (held) {
            job->rel_ref("Starter job");
            return;
        }
        starter()->assignJob(job);
    }
};

// Sends the job and then this process's pid, in one record. The receiver must read them in that
// order.
class SendJobIn : public ManagedIn {
  public:
    using ManagedIn::ManagedIn;

  protected:
    void run(JobMgr &mgr) override {
        dprintfx(D::ALWAYS, "%s Received SEND JOB command.\n", Starter::step_id);
        Element *element = mgr.job();
        int pid = static_cast<int>(getpid());
        stream_->encode();
        if (!stream_->route(element)) return failed("%s Could not route job, errno=%d.\n");
        if (!stream_->route(pid)) return failed("%s Could not route pid %d, errno=%d.\n", pid);
        if (!stream_->endofrecord(1)) return failed("%s Could not send job, errno=%d.\n");
    }
};

// Takes over the limit values that came with the message and then reports the limit as exceeded.
// The limit type is read first and the limit object second.
class JobLimitIn : public ManagedIn {
  public:
    using ManagedIn::ManagedIn;

  protected:
    void run(JobMgr &mgr) override {
        dprintfx(D::ALWAYS, "%s Received JOB LIMIT command.\n", Starter::step_id);
        int type = 0;
        if (!stream_->route(type)) return failed("%s Could not receive limit type, errno=%d.\n");
        ZqLimit limit;
        Element *element = &limit;
        if (!stream_->route(element)) return failed("%s Could not receive limit, errno=%d.\n");
        // The values are stored before jobLimitExceeded() is called, so code reached from there
        // finds the new ones in the step. JOB_CPU and CPU share the task CPU pair.
        StepVars &v = mgr.step()->stepVars();
        switch (limit.resource()) {
            case ZqLimit::JOB_CPU:
            case ZqLimit::CPU:
                v.taskCpuHard = limit.hard();
                v.taskCpuSoft = limit.soft();
                break;
            case ZqLimit::WALL_CLOCK:
                v.wallClockHard = limit.hard();
                v.wallClockSoft = limit.soft();
                break;
            // Other resources change no stored value, but jobLimitExceeded() below is still called
            // with the type received.
            default:
                break;
        }
        starter()->jobLimitExceeded(type);
    }
};

// Takes the report of a child that could not start its work: its pid, then a message. The report
// reaches childStartupFailure() only after it has been read, acknowledged and matched to its
// sender.
class StartupFailureIn : public ManagedIn {
  public:
    using ManagedIn::ManagedIn;

  protected:
    void run(JobMgr &mgr) override {
        dprintfx(D::ALWAYS, "%s Receiving startup failure message from child starter.\n",
                 Starter::step_id);
        int pid = 0;
        string message;
        if (!stream_->route(pid))
            return failed("%s Could not receive process id from child Starter, errno=%d.\n");
        if (!stream_->route(message))
            return failed(
                "%s Could not receive startup error message from child Starter, errno=%d.\n");
        stream_->skiprecord();
        // The ack precedes the pid check, so a report that is dropped below has been acknowledged
        // as well. If the ack fails, the report is not passed on.
        if (!send_ack(1))
            return failed("%s Could not send acknowledgement child Starter, errno=%d.\n");
        // The pid a report claims must be the process that sent it.
        const PeerIdentity &peer = currentPeerIdentity();
        // Both tests are needed. A report claiming pid 500 that comes from pid 612 fails the
        // first; a process reporting its own pid truthfully, but which the job manager does not
        // count as a child, fails the second.
        if (peer.pid != pid || !mgr.isChild(pid)) {
            dprintfx(D::ALWAYS,
                     "%s A start-up failure report claiming pid %d from pid %d is dropped.\n",
                     Starter::step_id, pid, static_cast<int>(peer.pid));
            return;
        }
        dprintfx(D::ALWAYS, "%s Received startup failure message from child starter, pid=%d.\n",
                 Starter::step_id, pid);
        mgr.childStartupFailure(pid, message);
    }
};

class LoggedIn : public ManagedIn {
  public:
    // Keeps the pointer, not a copy, so line must outlive the handler, as a string literal does.
    // It is used as a format with the step id as sole argument and so must hold exactly one %s.
    LoggedIn(ZqStream &s, Machine *m, const char *line) : ManagedIn(s, m), line_(line) {}

  protected:
    void run(JobMgr &) override { dprintfx(D::ALWAYS, line_, Starter::step_id); }
    const char *line_;
};

class InitiateExecIn : public LoggedIn {
  public:
    InitiateExecIn(ZqStream &s, Machine *m)
        : LoggedIn(s, m, "%s Received INITIATE EXECUTABLE command.\n") {}

  protected:
    void run(JobMgr &mgr) override {
        LoggedIn::run(mgr);
        mgr.initiateExecOrder();
    }
};

class CompleteJobIn : public ManagedIn {
  public:
    using ManagedIn::ManagedIn;

  protected:
    void run(JobMgr &mgr) override {
        dprintfx(D::ALWAYS, "%s Received COMPLETE JOB command.\n", Starter::step_id);
        mgr.completeOrder();
    }
};

// Checkpoint orders and updates are read and change nothing: checkpointing
// is not built.
class CkptIn : public ManagedIn {
  public:
    using ManagedIn::ManagedIn;

  protected:
    void run(JobMgr &) override {
        dprintfx(D::ALWAYS, "%s Checkpoint request ignored: steps are not checkpointed here.\n",
                 Starter::step_id);
    }
};

// Sends the job followed by an integer element that marks the end. Nothing is changed except the
// step's network count, which is first set from the starter's own record.
class QueryJobIn : public ManagedIn {
  public:
    using ManagedIn::ManagedIn;

  protected:
    void run(JobMgr &mgr) override {
        dprintfx(D::ALWAYS, "%s Received QUERY JOB command.\n", Starter::step_id);
        if (Step *step = mgr.step()) step->set_number_of_networks(starter()->networkCount());
        Element *element = mgr.job();
        // Owned by the unique_ptr, so the element is freed on the failure returns too.
        std::unique_ptr<Element> ending(Element::allocate_int(9));
        Element *end = ending.get();
        stream_->encode();
        if (!stream_->route(element)) return failed("%s Cannot send job to client, errno=%d.\n");
        if (!stream_->route(end) || !stream_->endofrecord(1))
            return failed("%s Cannot send ending integer indicator, errno=%d.\n");
    }
};

// Marks the step preempted in the status record, then stops its tasks if that is this process's
// duty. If the flag cannot be read, neither happens.
class PreemptIn : public ManagedIn {
  public:
    using ManagedIn::ManagedIn;

  protected:
    void run(JobMgr &mgr) override {
        dprintfx(D::ALWAYS, "%s Received PREEMPT JOB command.\n", Starter::step_id);
        int flag = 0;
        if (!stream_->route(flag)) {
            dprintfx(D::ALWAYS,
                     "PREEMPT: Step %s cannot receive adapter_preemptable from Schedd.\n",
                     Starter::step_id);
            status_ = 0;
            return;
        }
        mgr.statusMgr().stepPreempt();
        // With process tracking the execution daemon froze the step's
        // group; without it the tasks are stopped here.
        if (!StarterConfig::flag(Kw::PROCESS_TRACKING) && !mgr.statusMgr().terminated())
            mgr.signalStep(SIGSTOP);
    }
};

// The counterpart of PreemptIn, with the same test before signalling: SIGCONT is sent only where
// SIGSTOP would have been, that is, without process tracking and while the step has not
// terminated.
class UnpreemptIn : public ManagedIn {
  public:
    using ManagedIn::ManagedIn;

  protected:
    void run(JobMgr &mgr) override {
        dprintfx(D::ALWAYS, "%s Received UNPREEMPT JOB command.\n", Starter::step_id);
        mgr.statusMgr().stepUnpreempt();
        if (!StarterConfig::flag(Kw::PROCESS_TRACKING) && !mgr.statusMgr().terminated())
            mgr.signalStep(SIGCONT);
    }
};

// Reads a count and then that many process ids, acknowledges them and writes them to the log. Ids
// 4101 and 4102 give " Task[0]=4101 Task[1]=4102"; a count of 0 is valid and gives an empty list.
class TaskPidsIn : public ManagedIn {
  public:
    using ManagedIn::ManagedIn;

  protected:
    void run(JobMgr &) override {
        int n = 0;
        // The count comes from the peer, so it is bounded before it drives the loop; 65536 itself
        // still passes.
        if (!stream_->route(n) || n < 0 || n > kMaxPids)
            return failed("%s Could not receive process id from pmd, errno=%d.\n");
        string list;
        for (int i = 0; i < n; ++i) {
            int pid = 0;
            if (!stream_->route(pid))
                return failed("%s Could not receive process id from pmd, errno=%d.\n");
            list += string::format(" Task[%d]=%d", i, pid);
        }
        if (!send_ack(1)) return failed("%s Could not send acknowledgement tp pmd, errno=%d.\n");
        dprintfx(D::ALWAYS, "%s Received task instance pids %s from pmd.\n", Starter::step_id,
                 list.c_str());
    }
};

// One exchange serves both the info and the error command: send partition and step id, then wait
// for the peer's ack. The error form goes on to reject the step.
class PartitionIn : public ManagedIn {
  public:
    PartitionIn(ZqStream &s, Machine *m, bool error) : ManagedIn(s, m), error_(error) {}

  protected:
    void run(JobMgr &mgr) override {
        dprintfx(D::ALWAYS,
                 error_ ? "%s Receiving request for Sky Loom job error.\n"
                        : "%s Receiving request for Sky Loom job info.\n",
                 Starter::step_id);
        string partition;
        string id = mgr.step()->id();
        dprintfx(D::ALWAYS, "%s Sky Loom partition id %s.\n", Starter::step_id, partition.c_str());
        dprintfx(D::ALWAYS, "%s Sky Loom Job Name %s.\n", Starter::step_id, id.c_str());
        stream_->encode();
        if (!stream_->route(partition))
            return failed("%s Could not send Sky Loom partition id to API, errno=%d.\n");
        if (!stream_->route(id) || !stream_->endofrecord(1))
            return failed("%s Could not send Sky Loom job name to API, errno=%d.\n");
        int ack = 0;
        // The stream changes direction here, from sending to reading the ack. Since a missing ack
        // returns early, rejectOrder() is reached only after the peer has answered.
        stream_->decode();
        if (!stream_->route(ack) || !stream_->skiprecord())
            return failed("%s Could not receive ack or skip record from API, errno=%d.\n");
        if (error_)
            mgr.rejectOrder("Sky Loom Step " + id + " is rejected because partition " + partition +
                            " failed to boot.");
    }
    bool error_;
};

// This class and the next fix the error flag, so that a registered handler can be built from the
// stream and machine alone.
class QbJobInfoIn : public PartitionIn {
  public:
    QbJobInfoIn(ZqStream &s, Machine *m) : PartitionIn(s, m, false) {}
};
class QbJobErrorIn : public PartitionIn {
  public:
    QbJobErrorIn(ZqStream &s, Machine *m) : PartitionIn(s, m, true) {}
};

// Not a ManagedIn, because that would return without an ack when no job manager exists, while this
// sender is answered even then. Only a host that cannot be read ends the command unanswered.
class MoveSpoolIn : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;

    void do_command() override {
        stream_->decode();
        string host;
        if (!stream_->route(host)) {
            dprintfx(D::ALWAYS, "(MOVE_SPOOL_JOBS) %s Could not receive the schedd host.\n",
                     Starter::step_id);
            status_ = 0;
            return;
        }
        dprintfx(D::ALWAYS,
                 "(MOVE_SPOOL_JOBS) Step %s receiving request for move spool schedd host %s "
                 "update.\n",
                 Starter::step_id, host.c_str());
        JobMgr *mgr = manager();
        if (!mgr || !mgr->job()) {
            dprintfx(D::ALWAYS, "(MOVE_SPOOL_JOBS) %s Could not obtain job object for step %s.\n",
                     programName(), Starter::step_id);
        } else {
            // The job in memory is changed first and the status file second. If the save fails,
            // the error is logged and the job keeps the new host.
            mgr->job()->setScheddHost(host);
            if (mgr->statusMgr().saveScheddHost(host) != 0)
                dprintfx(D::ALWAYS,
                         "(MOVE_SPOOL_JOBS) %s Error updating status file with new schedd host.\n",
                         Starter::step_id);
        }
        // The sender waits for the answer whatever became of the host.
        if (!send_ack(1))
            dprintfx(D::ALWAYS, "%s: %s could not send acknowledgement.\n", programName(),
                     Starter::step_id);
    }
};

// The port precedes the host on the stream. Both stay local to the call, so the message leaves the
// step as it was.
class MasterPortIn : public ManagedIn {
  public:
    using ManagedIn::ManagedIn;

  protected:
    void run(JobMgr &) override {
        dprintfx(D::ALWAYS, "%s Received MPICH SEND PORT command.\n", Starter::step_id);
        int port = 0;
        string host;
        if (!stream_->route(port))
            return failed("%s Cannot receive Master port number, errno=%d.\n");
        if (!stream_->route(host)) return failed("%s Cannot receive Master Host name, errno=%d.\n");
    }
};

class TaskStatusIn : public ManagedIn {
  public:
    using ManagedIn::ManagedIn;

  protected:
    void run(JobMgr &) override {
        dprintfx(D::ALWAYS, "%s Received MPICH SEND TASK STATUS command.\n", Starter::step_id);
        int id = 0, code = 0, limit = 0;
        if (!stream_->route(id)) return failed("%s Cannot receive Task Id, errno=%d.\n");
        if (!stream_->route(code)) return failed("%s Cannot receive Task Exit code, errno=%d.\n");
        if (!stream_->route(limit))
            return failed("%s Cannot receive Task Limit Exceeded, errno=%d.\n");
    }
};

// Delivers a signal, an order or both to the step. type selects the action, flag == 1 asks for the
// signal to go ahead of the order, and mode picks the order for type 53.
class SignalJobIn : public ManagedIn {
  public:
    using ManagedIn::ManagedIn;

  protected:
    void run(JobMgr &mgr) override {
        int sig = 0, type = 0, mode = 0, flag = 0;
        string stepId;
        // All five values and the end of the record must arrive before anything is done, so a
        // truncated message has no effect.
        if (!stream_->route(sig) || !stream_->route(stepId) || !stream_->route(type) ||
            !stream_->route(mode) || !stream_->route(flag) || !stream_->skiprecord()) {
            dprintfx(D::ALWAYS, "Could not get command data, errno=%d.\n", errno);
            status_ = 0;
            return;
        }
        // Accepts 1 to 64. The test covers each type, so a vacate, remove or kill with flag 0 also
        // needs a number in that range, although no signal is passed on for it.
        if (sig <= 0 || sig >= 65) {
            dprintfx(D::ALWAYS, "%s Signal %d is not a signal; ignored.\n", Starter::step_id, sig);
            return;
        }
        switch (type) {
            case 56:
                if (flag == 1)
                    mgr.signalThenOrder(sig, JobMgr::PausedOrder::Vacate);
                else
                    mgr.vacateOrder();
                break;
            case 219:
                mgr.signalStep(sig);
                break;
            case 53: {
                using Order = JobMgr::PausedOrder;
                // Mode 2 with flag 0 calls removeOrder(); mode 3 with flag 1 signals first and
                // leaves Kill as the order to follow. Any other mode gives None: with flag 1 the
                // signal goes out with no order behind it, otherwise nothing is done.
                const Order order = mode == 2 ? Order::Remove : mode == 3 ? Order::Kill : Order::None;
                if (flag == 1)
                    mgr.signalThenOrder(sig, order);
                else if (order == Order::Remove)
                    mgr.removeOrder();
                else if (order == Order::Kill)
                    mgr.killOrder();
                break;
            }
            default:
                dprintfx(D::ALWAYS, "Unknown command type\n");
        }
    }
};
}  // namespace

// The numbers are what peers send, so changing one breaks the exchange with them. A new handler
// has no effect until it is listed here. Two numbers may share a class, as 94 and 93 do with
// CkptIn.
void registerStarterCommands(CommandTable &t) {
    t.registerCommand(75, "Ping", CommandDriver<PingIn>::run);
    t.registerCommand(88, "SendJob", CommandDriver<SendJobIn>::run);
    t.registerCommand(78, "JobLimit", CommandDriver<JobLimitIn>::run);
    t.registerCommand(128, "JobStepCmd", CommandDriver<JobStepIn>::run);
    t.registerCommand(87, "StarterFailure", CommandDriver<StartupFailureIn>::run);
    t.registerCommand(64, "InitiateExecutable", CommandDriver<InitiateExecIn>::run);
    t.registerCommand(31, "QueryJob", CommandDriver<QueryJobIn>::run);
    t.registerCommand(89, "CompleteJob", CommandDriver<CompleteJobIn>::run);
    t.registerCommand(94, "CkptOrder", CommandDriver<CkptIn>::run);
    t.registerCommand(93, "CkptUpdate", CommandDriver<CkptIn>::run);
    t.registerCommand(95, "JobPreempt", CommandDriver<PreemptIn>::run);
    t.registerCommand(96, "JobResume", CommandDriver<UnpreemptIn>::run);
    t.registerCommand(122, "TaskInstancePidsUpdateCmd", CommandDriver<TaskPidsIn>::run);
    t.registerCommand(151, "QbJobInfoCmd", CommandDriver<QbJobInfoIn>::run);
    t.registerCommand(156, "MoveSpoolJobsCmd", CommandDriver<MoveSpoolIn>::run);
    t.registerCommand(163, "SendMasterPortCmd", CommandDriver<MasterPortIn>::run);
    t.registerCommand(168, "SendTaskStatusCmd", CommandDriver<TaskStatusIn>::run);
    t.registerCommand(188, "QbJobErrorCmd", CommandDriver<QbJobErrorIn>::run);
    t.registerCommand(219, "SignalJobCmd", CommandDriver<SignalJobIn>::run);
}
