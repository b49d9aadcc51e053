#include "schedd/commands/JobArrival.h"

#include "runtime/base/Log.h"
#include "runtime/model/Task.h"
#include "runtime/net/ConnectionStream.h"
#include "runtime/net/Socket.h"
#include "runtime/security/JobValidation.h"
#include "runtime/security/UserIdentity.h"
#include "runtime/store/JobQueue.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/JobQueueTrace.h"
#include "schedd/LmDaemon.h"
#include "schedd/LmJob.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
#include "schedd/commands/SendExecutableInbound.h"

void JobArrivedInboundTransaction::do_command() {
    dprintfx(D::COMMAND, "@@@ JobArrived\n");
    if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->jobArrivedFromSubmit(stream());
}

void LmDaemon::jobArrivedFromSubmit(ZqStream &stream) {
    JobArrival arrival(*this, stream);
    if (arrival.run()) return;
    // What the client sent next cannot be told from a request.
    if (auto *connection = dynamic_cast<ConnectionStream *>(&stream)) connection->markBroken();
}

JobArrival::JobArrival(LmDaemon &daemon, ZqStream &stream) : daemon_(daemon), stream_(stream) {}

JobArrival::~JobArrival() {
    if (record_) record_->rel_jobRef(kArrivalLabel);
    releaseFirstStep();
    if (job_) job_->rel_ref(kArrivalLabel);
}

bool JobArrival::run() {
    if (!receiveJob() || !acceptJob() || !receiveFiles() || !awaitStoredJob() ||
        !lockFirstStep() || !takeCredentials())
        return connectionUsable_;
    storeCredentials();
    announceJob();
    return connectionUsable_;
}

bool JobArrival::receiveJob() {
    dprintfx(D::ALWAYS, "JOB_ARRIVED: Receiving job from request.\n");
    // Decoded into a job of this daemon; the reference is the arrival's.
    Job *made = Job::createNew(kArrivalLabel);
    job_ = dynamic_cast<LmJob *>(made);
    Element *element = made;
    stream_.decode();
    if (!job_ || !Element::route_decode(stream_, element)) {
        dprintfx(D::ALWAYS, "JOB_ARRIVED: Cannot receive job from submit process.\n");
        made->rel_ref(kArrivalLabel);
        job_ = nullptr;
        connectionUsable_ = false;
        return false;
    }
    dprintfx(D::COMMAND, "@@@ JOB_ARRIVED from zqsubmit jobid %d sched %s\n", job_->number(),
             job_->scheddHost().c_str());
    return true;
}

bool JobArrival::acceptJob() {
    const char *host = job_->scheddHost().c_str();
    const int number = job_->number();
    // The owner as the client named it: validation replaces the credential.
    const string owner = job_->userName();
    if (deCryption(job_) < 0) {
        dprintfx(D::ALWAYS, "JOB_ARRIVED: Job %s.%d failed security validation. Owner is %s\n",
                 host, number, owner.c_str());
        answer(0);
        return false;
    }
    // Such a job comes only from another cluster, which this daemon does
    // not work with.
    if (job_->clusterInfo()) {
        dprintfx(D::ALWAYS,
                 "JOB_ARRIVED: Job %s.%d carries cluster information, but this daemon belongs to "
                 "no multicluster. No further processing will occur.\n",
                 host, number);
        answer(0);
        return false;
    }
    // The registry counts and acts on a step in the state it comes in.
    if (Step *step = firstStepNotIdle()) {
        dprintfx(D::ALWAYS,
                 "JOB_ARRIVED: Step %s of job %s.%d arrives %s, not idle. No further processing "
                 "will occur.\n",
                 step->id().c_str(), host, number, Step::stateName(step->state()));
        answer(0);
        return false;
    }
    // A step's starter fetches the executable its program task names.
    if (Step *step = stepWithoutItsExecutable()) {
        const Task *task = SendExecutableInboundTransaction::programTask(step);
        dprintfx(D::ALWAYS,
                 "JOB_ARRIVED: Job %s.%d names executable %d for a step, but the job sends %d. "
                 "No further processing will occur.\n",
                 host, number, task ? task->executableIndex : 0, job_->executables());
        answer(0);
        return false;
    }
    // Only a number this daemon handed out, to this user, and only once.
    const int proved = job_->jobQueueKey();
    if (!daemon_.jobNumbers().take(proved, UserIdentity::current().uid)) {
        dprintfx(D::ALWAYS,
                 "JOB_ARRIVED: Job %s.%d does not bring a job number this daemon handed out to "
                 "its submitter. No further processing will occur.\n",
                 host, number);
        answer(0);
        return false;
    }
    nameJob(proved);
    ScheddRegistry &registry = daemon_.registry();
    ScheddRegistry::Inserted inserted;
    if (registry.insertJob(job_, 0, &inserted)) {
        dprintfx(D::ALWAYS,
                 "JOB_ARRIVED: InsertJob failed for Job %s.%d. No further processing will "
                 "occur.\n",
                 job_->scheddHost().c_str(), job_->number());
        answer(0);
        return false;
    }
    // The records stay the arrival's until it ends (released then).
    record_ = inserted.job;
    firstStep_ = inserted.firstStep;
    // Never over a job already stored under the key: the key names its
    // spool files too. The client is told the job is accepted once it is
    // written; it is durable before the final answer, mostly by the sync
    // that makes its files durable (see awaitStoredJob).
    JobQueue *queue = daemon_.jobQueue();
    JobQueueTrace trace(queue, job_->id());
    if (!queue || queue->store(*job_, 0, &stored_) < 0) {
        dprintfx(D::ALWAYS,
                 "JOB_ARRIVED: Cannot store job %s in JobQueue. No further processing will "
                 "occur.\n",
                 job_->id().c_str());
        answer(0);
        registry.deleteJob(job_);
        return false;
    }
    trace.written(kArrivalLabel);
    if (answer(1)) return true;
    registry.terminateJob(job_, 1, false);
    connectionUsable_ = false;
    return false;
}

bool JobArrival::awaitStoredJob() {
    JobQueue *queue = daemon_.jobQueue();
    if (queue && queue->waitDurable(stored_) == 0) return true;
    dprintfx(D::ALWAYS,
             "JOB_ARRIVED: Cannot store job %s in JobQueue. No further processing will occur.\n",
             job_->id().c_str());
    endJob(true);
    answer(0);
    connectionUsable_ = false;
    return false;
}

void JobArrival::nameJob(int number) {
    // The host and number are this daemon's and the proved one; every id
    // is built from them, whatever the client wrote.
    const string host = Socket::localHostName();
    job_->setScheddHost(host);
    job_->setNumber(number);
    job_->setJobQueueKey(0);
    job_->setId(string());
    job_->resmgrjobid();
    JobStep::Cursor cursor = nullptr;
    for (Step *step = job_->getFirstJobStep(cursor); step; step = job_->getNextJobStep(cursor))
        step->setId(string::format("%s.%d.%d", host.c_str(), number, step->number()));
}

Step *JobArrival::stepWithoutItsExecutable() {
    // A job without executables is refused when they are received.
    if (job_->isInteractive() || job_->executables() < 1) return nullptr;
    JobStep::Cursor cursor = nullptr;
    for (Step *step = job_->getFirstJobStep(cursor); step; step = job_->getNextJobStep(cursor)) {
        const Task *task = SendExecutableInboundTransaction::programTask(step);
        const int index = task ? task->executableIndex : 0;
        if (index < 0 || index >= job_->executables()) return step;
    }
    return nullptr;
}

Step *JobArrival::firstStepNotIdle() {
    JobStep::Cursor cursor = nullptr;
    for (Step *step = job_->getFirstJobStep(cursor); step; step = job_->getNextJobStep(cursor))
        if (step->state() != Step::STATE_IDLE) return step;
    return nullptr;
}

bool JobArrival::answer(int v) {
    return LmDaemon::send_ack(stream_, v) != 0;
}

void JobArrival::endJob(bool clearSpool) {
    if (clearSpool) daemon_.clearSpoolDirectory(job_, 1);
    daemon_.registry().terminateJob(job_, 1, false);
}
