/*
 * Matches the job's owner with the user the connection proved, builds a new credential from that
 * proof and gives it to the job; a refusal returns before the job is changed.
 */
#include "runtime/security/JobValidation.h"

#include "runtime/base/Log.h"
#include "runtime/config/Keyword.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/model/Job.h"
#include "runtime/security/UserIdentity.h"

bool rootJobsAllowed() {
    ZqConfig *config = ZqConfig::current();
    // Without a configuration or a cluster the answer is no.
    return config && config->cluster() && config->cluster()->intValue(Kw::ALLOW_ROOT_JOBS) != 0;
}

int deCryption(Job *job) {
    if (!job) return -1;
    const PeerIdentity &who = UserIdentity::current();
    if (!UserIdentity::userMatches(who, job->userName())) return -1;
    // Each refusal below has to deallocate this object; acceptance passes it to the job instead.
    auto *proved = new Credential;
    string why;
    if (UserIdentity::credentialFromIdentity(who, *proved, why) != 0) {
        dprintfx(D::ALWAYS, "%s: Job %s.%d refused: %s.\n", programName(),
                 job->scheddHost().c_str(), job->number(), why.c_str());
        proved->deallocate();
        return -1;
    }
    // Tests the rebuilt user id, so an account with id 0 under another name counts as root too.
    if (proved->isPrivileged() && !rootJobsAllowed()) {
        dprintfx(D::ALWAYS,
                 "%s: Job %s.%d refused: it would run as root and ALLOW_ROOT_JOBS is "
                 "not set.\n",
                 programName(), job->scheddHost().c_str(), job->number());
        proved->deallocate();
        return -1;
    }
    job->credential(*proved);
    return 0;
}
