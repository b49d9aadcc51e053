/*
 * Answers status queries: each command first collects what it will send, then turns the stream to
 * encoding, routes the elements one by one and closes with the ending integer. A job query for
 * everything walks the held steps of the store; a narrower one builds a list of referenced steps
 * from ids or filters and sends the jobs owning them, while enableRoute() keeps unlisted steps
 * back. Machines are referenced while they are chosen and released after the sending. The route
 * context tells the stream which form of an element is wanted and is put back to 0 afterwards.
 */
#include "resmgr/commands/Queries.h"

#include <unordered_set>

#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "runtime/base/Log.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/config/ZqMachineStanza.h"
#include "runtime/config/ZqRegion.h"
#include "runtime/model/Job.h"
#include "runtime/model/QueryParms.h"
#include "runtime/model/Step.h"
#include "runtime/model/Types.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/stream/ZqStream.h"

namespace {
constexpr const char *kJobsLabel = "virtual void QueryJobs::do_command()";
constexpr uint32_t kJobsRoute = 0xc100001f;
constexpr uint32_t kScheddJobsRoute = 0xc1000093;
constexpr uint32_t kMachinesRoute = 0xc8000020;
constexpr uint32_t kRegionsRoute = 0xc80000cf;
constexpr int kScheddQueryNumber = 147;

const char *peerName(Machine *peer) { return peer ? peer->name().c_str() : ""; }

// The job-queue daemon that holds the job.
const string &jobManagerOf(Job *job) {
    return job->jobManager().empty() ? job->scheddHost() : job->jobManager();
}

// Whether the machine is one of the configuration in force (the machine
// records carry no configuration count of their own).
bool configured(ZqMachine *m) {
    ZqConfig *config = ZqConfig::current();
    ZqMachineStanza *stanza = config ? config->findMachine(m->name()) : nullptr;
    if (!stanza) return false;
    // Only the existence of the stanza matters here, so the reference that came with the lookup is
    // given back at once.
    stanza->rel_ref("bool configured(ZqMachine*)");
    return true;
}
}  // namespace

void release_refs(std::vector<Step *> &steps) {
    for (Step *s : steps) s->rel_ref("void UserCommand::release_refs(Vector<Step*>*)");
    // The pointers may be dead once their references are gone, so none is left in the caller's
    // list.
    steps.clear();
}

int QueryJobs::enableRoute(Element *e) {
    // Anything that is not a step passes, and so does every step of a query for all. The test of
    // sub_type() also makes the cast below valid. If routeNames_ holds only the second step of a
    // two-step job, the first gets 0 and the second 1.
    if ((flags_ & QueryParms::ALL) || !e || e->sub_type() != ZQ_TYPE_STEP) return 1;
    return listed(routeNames_, static_cast<Step *>(e)->id()) ? 1 : 0;
}

int QueryJobs::validateFailure() {
    // The refused client gets an empty answer, the ending integer with no element before it.
    dprintfx(D::ALWAYS, "Validation check failed for Query, returning null step\n");
    stream_->encode();
    send_ending_integer();
    return status_;
}

int QueryJobs::check_job(Job *job) {
    // The cursor has to start as null for getFirstJobStep(). One refused step refuses the whole
    // job, and a job without steps is accepted.
    JobStep::Cursor cursor = nullptr;
    for (Step *s = job->getFirstJobStep(cursor); s; s = job->getNextJobStep(cursor))
        if (!check_step(s)) return 0;
    return 1;
}

int QueryJobs::routeJob(Job *job, uint32_t routeFlag) {
    // The job's step list holds still while it is written.
    job->jobLock().pr();
    stream_->routeContext = routeFlag;
    Element *element = job;
    const int sent = stream_->route(element);
    // Reset before the result is looked at, so a failed send does not leave this job's route flag
    // on the stream either.
    stream_->routeContext = 0;
    job->jobLock().v();
    if (!sent) dprintfx(D::ALWAYS, "Cannot send job %s\n", job->id().c_str());
    return sent;
}

std::vector<Step *> QueryJobs::selectedSteps() {
    const QueryParms &p = *parms_;
    std::vector<Step *> out;
    ResMgrDaemon *d = ResMgrDaemon::theResMgr;
    if (!d) return out;
    std::vector<JobStepStore::Held> held = d->store().heldSteps(kJobsLabel);
    for (const JobStepStore::Held &h : held) {
        Job *job = h.job;
        if (!job) continue;
        const StepVars &vars = h.step->stepVars();
        // The filters narrow each other: with BY_USER and BY_CLASS set a step must satisfy both. A
        // filter whose flag is not set is skipped, so with none of the four set every held step
        // that has a job goes on to check_step().
        if ((flags_ & QueryParms::BY_HOST) && !listed(p.hosts, jobManagerOf(job))) continue;
        if ((flags_ & QueryParms::BY_USER) && !listed(p.users, job->userName())) continue;
        if ((flags_ & QueryParms::BY_CLASS) && !listed(p.classes, vars.className)) continue;
        if ((flags_ & QueryParms::BY_GROUP) && !listed(p.groups, vars.group)) continue;
        if (!check_step(h.step)) continue;
        // The result needs a reference of its own, because releaseHeld() below gives back those of
        // the held list. The caller drops it through release_refs().
        h.step->get_ref(kJobsLabel);
        out.push_back(h.step);
    }
    releaseHeld(held, kJobsLabel);
    return out;
}

void QueryJobs::scanStepIds(std::vector<Step *> &out) {
    ResMgrDaemon *d = ResMgrDaemon::theResMgr;
    if (parms_->stepIds.empty()) {
        dprintfx(D::ALWAYS, "No steps in the steplist\n");
        return;
    }
    for (const string &id : parms_->stepIds) {
        Step *s = d ? d->store().findStep(id) : nullptr;
        if (!s) {
            dprintfx(D::ALWAYS, "Step %s does not exist\n", id.c_str());
            continue;
        }
        // An accepted step carries the reference from findStep() into the list, where
        // release_refs() later drops it; a refused one gives it back here.
        if (check_step(s))
            out.push_back(s);
        else
            s->rel_ref(kJobsLabel);
    }
}

void QueryJobs::scanJobIds(std::vector<Step *> &out) {
    ResMgrDaemon *d = ResMgrDaemon::theResMgr;
    if (parms_->jobIds.empty()) {
        dprintfx(D::ALWAYS, "No jobs in the joblist\n");
        return;
    }
    for (const string &id : parms_->jobIds) {
        // Cleared for each id because check_step() sets it for every step it is shown. If it is
        // still 0 after the scan, no step was visited for this id and the job is logged as
        // missing.
        matched_ = 0;
        if (d) d->store().scanSteps(out, id, [this](Step *s) { return check_step(s); });
        if (!matched_) dprintfx(D::ALWAYS, "Job %s does not exist\n", id.c_str());
    }
}

int QueryJobs::routeJobList(const std::vector<Step *> &steps) {
    // Each job once, in the order of its first step.
    std::vector<Job *> jobs;
    std::unordered_set<Job *> seen;
    for (Step *s : steps) {
        // All ids must be gathered before the first job is routed. For steps A.0, B.0, A.1 job A
        // is sent once, first, and enableRoute() must already find both A.0 and A.1 in the list.
        routeNames_.push_back(s->id());
        Job *job = s->job();
        if (job && seen.insert(job).second) jobs.push_back(job);
    }
    // The steps' references keep their jobs: a step leaves its job only
    // when it is replaced, and the job then still holds the new one.
    for (Job *job : jobs) {
        job->get_ref(kJobsLabel);
        const int sent = routeJob(job, kJobsRoute);
        job->rel_ref(kJobsLabel);
        if (!sent) {
            // The names serve this one reply; they are cleared on the failing way out as well as
            // on the normal one.
            routeNames_.clear();
            return 0;
        }
    }
    routeNames_.clear();
    return 1;
}

void QueryJobs::sendEveryJob() {
    ResMgrDaemon *d = ResMgrDaemon::theResMgr;
    std::vector<JobStepStore::Held> held;
    if (d) held = d->store().heldSteps(kJobsLabel);
    stream_->encode();
    const uint32_t route =
        RouteFlag::number(routeFlag()) == kScheddQueryNumber ? kScheddJobsRoute : kJobsRoute;
    Job *last = nullptr;
    for (const JobStepStore::Held &h : held) {
        // Compares with the job before only, which is enough when the steps of one job stand side
        // by side: held steps of A, A, B send A and then B.
        if (!h.job || h.job == last) continue;
        last = h.job;
        if (!check_job(h.job)) continue;
        dprintfx(D::GENERAL, "QueryJobs: send job %s\n", h.job->id().c_str());
        // A failed send ends the loop, but the ending integer and the release of the held steps
        // below still follow.
        if (!routeJob(h.job, route)) break;
    }
    dprintfx(D::ALWAYS, "QueryJobs: All steps sent\n");
    send_ending_integer();
    // Kept until after the last send, because the loop works on the job pointers of the held
    // entries.
    releaseHeld(held, kJobsLabel);
}

void QueryJobs::do_command() {
    dprintfx(D::COMMAND, "@@@ QueryJobs\n");
    dprintfx(D::GENERAL, RouteFlag::number(routeFlag()) == kScheddQueryNumber
                             ? "Got QueryJobScheddCmd\n"
                             : "Got Query jobs command\n");
    if (!decodeParms()) {
        dprintfx(D::ALWAYS, "Error found processing Query command\n");
        stream_->encode();
        send_ending_integer();
        return;
    }
    userName_ = parms_->userName;
    flags_ = parms_->flags;
    dprintfx(D::ALWAYS, "QueryJobs: by %s from %s: start\n", userName_.c_str(), peerName(peer()));
    if (!(flags_ & QueryParms::ALL)) {
        std::vector<Step *> result;
        // Ids win over filters: selectedSteps() is used only when the request names neither jobs
        // nor steps. Both id lists add to the same result, so a step named directly and through
        // its job can stand there twice, with one reference for each entry; its job is still sent
        // once.
        const bool byIds = !parms_->jobIds.empty() || !parms_->stepIds.empty();
        if (!parms_->jobIds.empty()) scanJobIds(result);
        if (!parms_->stepIds.empty()) scanStepIds(result);
        if (!byIds) result = selectedSteps();
        stream_->encode();
        routeJobList(result);
        send_ending_integer();
        release_refs(result);
    } else {
        sendEveryJob();
    }
    dprintfx(D::ALWAYS, "QueryJobs: by %s from %s: end\n", userName_.c_str(), peerName(peer()));
}

void QueryMachines::do_command() {
    static const char *const label = "virtual void QueryMachines::do_command()";
    dprintfx(D::GENERAL, "Got Query machines command\n");
    dprintfx(D::COMMAND, "@@@ QueryMachines\n");
    if (!decodeParms()) {
        dprintfx(D::ALWAYS, "QueryMachines cannot receive QueryParms.\n");
        return;
    }
    const int flags = parms_->flags;
    std::vector<ZqMachine *> chosen;
    ResMgrDaemon *d = ResMgrDaemon::theResMgr;
    // Takes a machine only if it is a ResMgrMachine, still configured and has reported. The flag
    // is read under the machine's lock, and the added reference outlives the walk or the lookup
    // that supplied the pointer.
    auto take = [&](ZqMachine *m) {
        auto *rm = dynamic_cast<ResMgrMachine *>(m);
        if (!rm) return;
        if (!configured(rm)) return;
        rm->lock(label);
        const bool reported = rm->has(ResMgrMachine::kReported);
        rm->unlock(label);
        if (!reported) return;
        rm->get_ref(label);
        chosen.push_back(rm);
    };
    if (flags & QueryParms::ALL) {
        if (d) {
            // The walk ends with this block, so it is over before the reply is written; from then
            // on the references in chosen keep the records.
            ResMgrDaemon::MachineWalk walk(*d, label);
            for (ZqMachine *m : walk.machines()) take(m);
        }
    } else if (flags & QueryParms::BY_HOST) {
        for (const string &host : parms_->hosts) {
            ZqMachine *m = Machine::find_machine(host, 1);
            if (!m) continue;
            take(m);
            m->rel_ref(label);
        }
    } else {
        dprintfx(D::ALWAYS, "Unknown query machines command type\n");
    }
    stream_->encode();
    stream_->routeContext = kMachinesRoute;
    bool sent = true;
    for (ZqMachine *m : chosen) {
        // Only ResMgrMachine pointers are put into chosen, so no checked cast is needed here.
        auto *rm = static_cast<ResMgrMachine *>(m);
        // After a failed send the loop goes on only to release the remaining references.
        if (sent) {
            rm->lock(label);
            Element *element = rm;
            sent = stream_->route(element);
            rm->unlock(label);
        }
        rm->rel_ref(label);
    }
    if (!sent) {
        dprintfx(D::ALWAYS, "QueryMachines cannot send machine data.\n");
        stream_->routeContext = 0;
        return;
    }
    send_ending_integer();
    stream_->routeContext = 0;
}

void QueryRegions::do_command() {
    dprintfx(D::GENERAL, "Got Query regions command\n");
    dprintfx(D::COMMAND, "@@@ QueryRegions\n");
    if (!decodeParms()) {
        dprintfx(D::ALWAYS, "QueryRegions cannot receive QueryParms.\n");
        return;
    }
    stream_->routeContext = kRegionsRoute;
    stream_->encode();
    if (parms_->flags & QueryParms::ALL) {
        // The cluster is looked at only while a configuration is in force. Without one the client
        // gets just the ending integer.
        ZqCluster *c = ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
        if (c) {
            for (ZqRegion *region : c->regions()) {
                region->get_ref("virtual void QueryRegions::do_command()");
                // Copied because the failure line below uses the name after the region's reference
                // has been given back.
                const string name = region->name();
                dprintfx(D::GENERAL, "zqrstatus: send region %s\n", name.c_str());
                Element *element = region;
                const int sent = stream_->route(element);
                region->rel_ref("virtual void QueryRegions::do_command()");
                if (!sent) {
                    dprintfx(D::ALWAYS, "Cannot send region %s\n", name.c_str());
                    break;
                }
            }
        }
        dprintfx(D::ALWAYS, "zqrstatus: All regions sent\n");
    } else {
        dprintfx(D::ALWAYS, "Unknown query regions command type\n");
    }
    send_ending_integer();
    stream_->routeContext = 0;
}

void GetActiveScheddsInboundTransaction::do_command() {
    static const char *const label = "virtual void GetActiveScheddsInboundTransaction::do_command()";
    dprintfx(D::COMMAND, "@@@ GetActiveScheddsCmd\n");
    std::vector<string> names;
    if (ResMgrDaemon *d = ResMgrDaemon::theResMgr) {
        // Only names are collected during the walk. They are copies, so the sending after this
        // block needs neither the walk nor a machine's lock.
        ResMgrDaemon::MachineWalk walk(*d, label);
        ZqConfig *config = ZqConfig::current();
        for (ZqMachine *m : walk.machines()) {
            auto *rm = dynamic_cast<ResMgrMachine *>(m);
            if (!rm) continue;
            ZqMachineStanza *stanza = config ? config->findMachine(rm->name()) : nullptr;
            // A machine without a stanza counts as not running a schedd, whatever state its record
            // still shows.
            const bool runs = stanza && stanza->scheddRunsHere();
            if (stanza) stanza->rel_ref(label);
            rm->lock(label);
            // ScheddResetBase::do_command() sets this state to 0 once its reply has been sent.
            if (runs && rm->schedd_state() == 0) names.push_back(rm->name());
            rm->unlock(label);
        }
    }
    stream_->encode();
    for (const string &name : names) {
        // The holder owns the element made for this name and frees it at the end of each round,
        // also when the send failed.
        ElementHolder element(Element::allocate_string(name));
        Element *const e = element.get();
        if (!stream_->route(e)) dprintfx(D::ALWAYS, "Cannot send schedd name %s\n", name.c_str());
    }
    send_ending_integer();
}
