/*
 * Turns the id an API client sent into the steps it stands for, and decides whether the
 * connection's user may act on a job. of() looks ids up in the daemon's registry and hands back
 * plain strings, keeping no reference to the job. mayControl() goes by the proved identity of the
 * calling thread's connection alone.
 */
#include "schedd/commands/ApiJobTargets.h"

#include <cctype>
#include <cstring>

#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/model/Step.h"
#include "runtime/net/PeerIdentity.h"
#include "schedd/LmDaemon.h"
#include "schedd/ScheddJob.h"
#include "schedd/commands/AdminInbound.h"

namespace ApiJobTargets {
namespace {
constexpr const char *kLabel = "ApiJobTargets::of";

bool isNumber(const char *text) {
    // An empty part fails here; the loop alone would accept it, and "host." would count as ending
    // in a number.
    if (!*text) return false;
    for (; *text; ++text)
        if (!isdigit(static_cast<unsigned char>(*text))) return false;
    return true;
}

// The job of id with its steps' ids; false when the registry has no such
// job.
bool stepsOfJob(LmDaemon &daemon, const string &id, std::vector<string> &out) {
    string key = id;
    ScheddJob *record = daemon.registry().findJob(key);
    if (!record) return false;
    if (Job *job = record->job()) {
        JobStep::Cursor cursor = nullptr;
        for (Step *s = job->getFirstJobStep(cursor); s; s = job->getNextJobStep(cursor))
            out.push_back(s->id());
    }
    // The reference from findJob keeps the record alive during the walk; the ids are copied out
    // before it is dropped.
    record->rel_jobRef(kLabel);
    return true;
}
}  // namespace

Targets of(LmDaemon &daemon, const string &id) {
    Targets t;
    const char *text = id.c_str();
    const char *lastDot = strrchr(text, '.');
    if (!lastDot || lastDot == text || !isNumber(lastDot + 1)) return t;
    // host.12.0 gives the parent host.12, a known job, so the id is a step. host.12 gives the
    // parent host, which is no job, so the whole id is then looked up as a job.
    const string parent = string(text).substr(0, static_cast<int>(lastDot - text));
    std::vector<string> siblings;
    if (stepsOfJob(daemon, parent, siblings)) {
        t.kind = Kind::Steps;
        t.stepIds.push_back(id);
        return t;
    }
    t.kind = stepsOfJob(daemon, id, t.stepIds) ? Kind::Steps : Kind::UnknownJob;
    return t;
}

bool mayControl(const Job &job, const char *command) {
    const PeerIdentity &peer = currentPeerIdentity();
    const string owner = job.userName();
    // A machine identity never passes, and an empty user name is refused before it could match an
    // empty owner.
    if (peer.isUser() && !peer.userName.empty() &&
        (peer.userName == owner || isClusterAdministrator(peer.userName)))
        return true;
    dprintfx(D::ALWAYS,
             "%s: The connection proved %s, who is neither the owner (%s) of job %s nor an "
             "administrator.\n",
             command,
             peer.isUser() ? (string("user ") + peer.userName).c_str()
                           : (string("machine ") + peer.machine).c_str(),
             owner.c_str(), job.id().c_str());
    return false;
}
}  // namespace ApiJobTargets
