/*
 * Receives start orders that travel down a tree of execution daemons and starts the ordered step
 * here. The message filter admits known senders, the order decodes its job, and deliver() queues a
 * local transaction for it. That transaction trims the job to this machine's part by routing it
 * through memory with its own enableRoute() as the filter, works out its place in the tree and
 * offers the step to the starter table. The outcome goes into the caller's result, and the
 * semaphore tells the caller when it can be read.
 */
#include "startd/commands/StartOrders.h"

#include <utility>

#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/model/Machine.h"
#include "runtime/model/Node.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/net/ConnectionStream.h"
#include "runtime/net/PeerMachine.h"
#include "runtime/process/Routes.h"
#include "runtime/store/StatusFile.h"
#include "runtime/stream/ZqStream.h"
#include "runtime/sync/Semaphore.h"
#include "runtime/sync/Thread.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/StarterTable.h"
#include "startd/StepStart.h"

namespace {
constexpr const char *kLabel =
    "LocalJobStartTransaction::LocalJobStartTransaction(Job*, Semaphore*, int&, "
    "HierarchicalCommunique&)";
constexpr const char *kDoneLabel = "virtual LocalJobStartTransaction::~LocalJobStartTransaction()";
constexpr const char *kRunLabel = "virtual void LocalJobStartTransaction::do_command()";
// Job-queue daemon to execution daemon, JobStart: the job's wire form.
constexpr uint32_t kJobStartRoute = 0x24000003;
// The log category of the scale-across job buffers.
constexpr uint64_t kScaleAcross = 0x800000000ULL;

void refuseAndClose(ZqStream &stream) {
    dprintfx(0x88, 28, 1, "%1$s: Filter prevented transaction from executing.\n", programName());
    if (auto *c = dynamic_cast<ConnectionStream *>(&stream)) c->markBroken();
}
}  // namespace

JobStartOrder *StartdJobStartOrder::allocStartdJobStartOrder(int flag) {
    return new StartdJobStartOrder(flag);
}

// The two map fields arrive as byte buffers that hold a further encoding of the job, so the job
// itself must have been decoded before them. The bytes are read even when there is no job, which
// keeps the outer stream in step; the field then fails with 0.
int StartdJobStartOrder::decode(ZQ_Specification spec, ZqStream &s) {
    static const char *const label =
        "virtual int StartdJobStartOrder::decode(ZQ_Specification, ZqStream&)";
    if (spec != JSO_SPEC_JOB_MAP && spec != JSO_SPEC_CREDENTIAL_MAP)
        return JobStartOrder::decode(spec, s);
    std::vector<char> buffer;
    if (!s.routeBytes(buffer)) return 0;
    Job *target = job();
    const char *name = specification_name(spec);
    const char *jobName = target ? target->id().c_str() : "";
    dprintfx(kScaleAcross, "%s: Routing %s for scale across job %s.\n", label, name, jobName);
    bool applied = false;
    if (target) {
        dprintfx(kScaleAcross, "%s: Applying %s buffer to scale across job %s.\n", label, name,
                 jobName);
        auto in = NetRecordStream::overMemory(std::move(buffer));
        in->decode();
        in->routeContext = kJobStartRoute;
        // Decodes into the job already present instead of creating one, so the buffer adds to it.
        Element *element = target;
        applied = in->skiprecord() && Element::route_decode(*in, element);
    }
    if (!applied) dprintfx(D::ALWAYS, "%s: Cannot apply %s buffer to job %s.\n", label, name, jobName);
    return applied ? 1 : 0;
}

// Each path releases done: here when there is no job, otherwise in the transaction's destructor.
// The transaction keeps a pointer to completion, so the caller has to keep that variable alive
// until done is released.
int StartdJobStartOrder::deliver(Semaphore *done, int &completion,
                                 HierarchicalCommunique &communique) {
    if (!job()) {
        completion = LocalStart::kNoJob;
        done->v();
        return 0;
    }
    // Written before queueing, because the transaction overwrites it only on failure and may
    // already have run when queueLocal() returns.
    completion = LocalStart::kStarted;
    auto *start = new LocalJobStartTransaction(job(), done, completion, communique);
    start->setOrderedStep(stepId);
    // A refused transaction is deleted at once, which releases done.
    return Routes::queueLocal(start);
}

LocalJobStartTransaction::LocalJobStartTransaction(Job *job, Semaphore *done, int &result,
                                                   HierarchicalCommunique &communique)
    : OutboundTransAction(157, ZQ_SOCKET_STREAM),
      done_(done),
      job_(job),
      result_(&result),
      communique_(communique),
      localName_(Startd::theStartd ? Startd::theStartd->localMachineName() : string()) {
    job_->get_ref(kLabel);
}

// Releasing done comes last: the waiting caller may go on at once, and by then the result is
// written and the job reference returned.
LocalJobStartTransaction::~LocalJobStartTransaction() {
    job_->rel_ref(kDoneLabel);
    done_->v();
}

void LocalJobStartTransaction::set_thread_control() { Thread::loseControl(); }

// Decides for each element whether it goes into the trimmed job: 1 keeps it, 0 leaves it out.
// Without an ordered step all steps pass; a machine passes only if it is the local one; a node
// passes if one of its machines is. Elements of other types are kept.
int LocalJobStartTransaction::enableRoute(Element *e) {
    // The order of a job's later step carries the steps before it as well:
    // only the ordered step is this machine's to start.
    if (auto *step = dynamic_cast<Step *>(e))
        return orderedStep_.empty() || step->id() == orderedStep_ ? 1 : 0;
    if (auto *m = dynamic_cast<ZqMachine *>(e)) {
        dprintfx(0x100000, "JOB_START: Comparing local machine %s with %s.\n", localName_.c_str(),
                 m->name().c_str());
        return Machine::nameCompare(m->name(), localName_) == 0 ? 1 : 0;
    }
    auto *node = dynamic_cast<Node *>(e);
    if (!node) return 1;
    const UiList<Node::MachineUsages::AttributedAssociation> &usages =
        std::as_const(*node).machineUsages().associations;
    Node::MachineUsages::cursor_t cursor = nullptr;
    auto *usage = usages.next(cursor);
    // A node not yet placed on any machine is no other machine's.
    if (!usage) return 1;
    for (; usage; usage = usages.next(cursor)) {
        const string &name = usage->object->name();
        if (Machine::nameCompare(name, localName_) == 0) {
            dprintfx(0x100000, "JOB_START: Step is received on node  %s.\n", name.c_str());
            return 1;
        }
        dprintfx(0x100000, "JOB_START: Local machine is %s, the first machine in the node object "
                 "is %s.\n",
                 localName_.c_str(), name.c_str());
    }
    dprintfx(0x100000, "JOB_START: Node type is not received.\n");
    return 0;
}

// Encodes the full job into memory and decodes the result into a new one, leaving job_ itself
// whole for the later look at all tasks. The caller owns the returned reference under kRunLabel;
// null means that one of the two passes failed.
Job *LocalJobStartTransaction::trimmed() {
    auto out = NetRecordStream::overMemory();
    out->encode();
    out->routeContext = kJobStartRoute;
    Element *full = job_;
    // This transaction is the routing one: its enableRoute trims the job.
    if (!out->route(full) || !out->endofrecord(1)) {
        dprintfx(D::ALWAYS, "JOB_START: Job cannot be send to buffer.\n");
        return nullptr;
    }
    dprintfx(0x100000, "Buffering the Job Object is completed successfully.\n");
    auto in = NetRecordStream::overMemory(out->buffer());
    in->decode();
    in->routeContext = kJobStartRoute;
    Job *job = Job::createNew(kRunLabel);
    Element *element = job;
    if (!in->skiprecord() || !Element::route_decode(*in, element)) {
        dprintfx(D::ALWAYS, "Rebuilding the Job from buffer is failed.\n");
        job->rel_ref(kRunLabel);
        return nullptr;
    }
    dprintfx(0x100000, "Rebuild the trimmed Job Object  from buffer Stream.\n");
    return job;
}

// Derives parent, depth and child count from this node's index alone. With fanout 2 and 10
// destinations, index 3 has parent 3 / 2 - 1 = 0 and level 1, and its children are 8 and 9. Index
// 1 is below the fanout, so its parent is the originator and its level 0.
void LocalJobStartTransaction::placeInTree(StartdStep &step) {
    const int index = communique_.index();
    const int fanout = communique_.fanout();
    // Nodes 0 .. fanout-1 hear from the originator, node i from node
    // i / fanout - 1.
    const int parent = index >= fanout ? index / fanout - 1 : -1;
    int level = 0;
    for (int i = index; i >= fanout; i = i / fanout - 1) ++level;
    int children = 0;
    // The children of a node are the fanout indexes from fanout * (index + 1) on, cut off at the
    // destination count. For index 4 in the same tree the range starts at 10, so it has none.
    for (long c = static_cast<long>(fanout) * (index + 1);
         c < static_cast<long>(fanout) * (index + 2) && c < communique_.destinationCount(); ++c)
        ++children;
    std::vector<string> nodes;
    for (int i = 0; i < communique_.destinationCount(); ++i) {
        nodes.push_back(communique_.destinationAt(i));
        dprintfx(0x100000, "The children (%s) is added to children list.\n",
                 communique_.destinationAt(i).c_str());
    }
    step.setTreePosition(parent < 0 ? communique_.originator() : communique_.destinationAt(parent),
                         level, children, nodes);
    dprintfx(0x100000, "The Step is received from node (%s) Hierarchically.\n",
             step.hierParent().c_str());
    dprintfx(0x100000, "The Job is sent to  (%d) children  Hierarchically.\n", children);
    dprintfx(0x100000, "My current level in Hierarchical Tree is (%d).\n", level);
}

void LocalJobStartTransaction::do_command() {
    dprintfx(D::ALWAYS, "JOB_START: Received start order using Hierarchical Communication.\n");
    JobStep::Cursor cursor = nullptr;
    Step *first = job_->getFirstJobStep(cursor);
    if (!first) {
        dprintfx(D::ALWAYS, "JOB_START: The Job received has no steps.\n");
        *result_ = LocalStart::kNoJob;
        return;
    }
    dprintfx(0x200000, "The Step node count in full Job is %d.\n", first->nodes().count());
    StarterTable &table = Startd::theStartd->starterTable();
    // Held for reading across the whole of run(), which can therefore return early without
    // unlocking.
    table.lockHicForRead(kRunLabel);
    run();
    table.unlockHic(kRunLabel);
}

void LocalJobStartTransaction::run() {
    JobStep::Cursor cursor = nullptr;
    Job *job = trimmed();
    cursor = nullptr;
    auto *step = job ? dynamic_cast<StartdStep *>(job->getFirstJobStep(cursor)) : nullptr;
    // Reached when trimming failed, and also when it left no step for this machine, even though
    // the full job had one.
    if (!step) {
        *result_ = LocalStart::kNoJob;
        if (job) job->rel_ref(kRunLabel);
        return;
    }
    dprintfx(0x200000, "The Step node count in trimmed Job is %d.\n", step->nodes().count());
    // Stands unless the table is asked, so a bad id, an unknown job-queue daemon and a failed
    // initialize() are all reported as kFailed.
    int answer = StepStart::kFailed;
    if (!StatusFile::validStepId(step->id())) {
        dprintfx(D::ALWAYS, "JOB_START: The step id \"%s\" cannot name a status file; the step "
                 "is not accepted.\n",
                 step->id().c_str());
    } else if (!Startd::isConfiguredSchedd(job->scheddHost())) {
        dprintfx(D::ALWAYS, "JOB_START: Step %s names %s, which is no configured job-queue "
                 "daemon; the step is not accepted.\n",
                 step->id().c_str(), job->scheddHost().c_str());
    } else {
        StepStart::logReceived(step);
        // The tree position and the task ids are set before the step is initialized and offered
        // for starting.
        placeInTree(*step);
        // The trimmed step holds this machine's tasks; the rows of a table
        // are every task's.
        JobStep::Cursor c = nullptr;
        // Uses the full job, matching the trimmed step by its id.
        for (Step *whole = job_->getFirstJobStep(c); whole; whole = job_->getNextJobStep(c))
            if (whole->id() == step->id()) step->setNetworkTaskIds(StartdStep::rowTaskIds(*whole));
        if (step->initialize(Startd::theStartd->executeDirectory()) == 0)
            answer = StepStart::accept_start_job_request(step);
        // Networks are built only for a step that the table really took. If addEntry() returns
        // something else, the result still stays at kStarted.
        if (answer == StepStart::kAccepted) {
            // A step rejected by the table is reported through its status.
            if (Startd::theStartd->starterTable().addEntry(step, true) == 1)
                step->buildLocalNetworks();
        }
    }
    // An accepted step falls to the default and keeps the kStarted that deliver() wrote.
    switch (answer) {
        case StepStart::kRejected: *result_ = LocalStart::kRejected; break;
        case StepStart::kFailed: *result_ = LocalStart::kFailed; break;
        default: break;
    }
    job->rel_ref(kRunLabel);
}

// Returning 1 refuses the message. During shutdown that happens before the sender is looked up;
// otherwise a sender without a proven name, or one configured neither as job-queue nor as
// execution daemon, is logged and its connection marked broken.
int StartdHierarchicalMessageIn::commandFilter() {
    if (Startd::theStartd && Startd::theStartd->shuttingDown()) return 1;
    string why;
    const string sender = PeerMachine::of(peer(), why);
    // The job-queue daemon that dispatched the step, or an execution
    // daemon passing the order down the tree.
    if (!sender.empty() &&
        (Startd::isConfiguredSchedd(sender) || Startd::isConfiguredStartd(sender)))
        return 0;
    dprintfx(D::ALWAYS, "JOB_START: %s may not send start orders%s%s.\n",
             sender.empty() ? "The sender" : sender.c_str(), why.empty() ? "" : ": ", why.c_str());
    refuseAndClose(stream());
    return 1;
}
