// The cluster's user mapper exit: a user of another cluster is known here
// under the name the exit prints, and a remote job takes the credential
// of that user. An empty exit path maps nobody.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "runtime/base/Catalog.h"
#include "runtime/base/Log.h"
#include "runtime/config/Keyword.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqMCluster.h"
#include "runtime/sync/Thread.h"
#include "runtime/process/Access.h"
#include "runtime/security/Credential.h"
#include "runtime/security/JobValidation.h"
#include "schedd/LmDaemon.h"
#include "schedd/LmJob.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddProcesses.h"

namespace {
constexpr const char *kMapperName = "cluster_user_mapper";
constexpr const char *kMapperLabel = "int LmDaemon::userMapperProcess(string&, string&, string&, string&)";
constexpr const char *kCredentialLabel = "string* LmDaemon::mapUserCredential(ScheddJob*, int, string, string)";
// The mapped name is the first line of at most this much output.
constexpr size_t kMappedBytes = 8192;
// What of the exit's standard error reaches the log.
constexpr size_t kStderrBytes = 64 * 1024;
// Set 56 of the catalog: the multicluster user mapping.
constexpr int kSet = 56;
// The credential option word of a mapped user's credential.
constexpr int kMappedCredentialOptions = 0x2000;

string catalogText(int number, const char *fallback, ...) __attribute__((format(printf, 2, 3)));
string catalogText(int number, const char *fallback, ...) {
    va_list ap;
    va_start(ap, fallback);
    string text = string::vformat(Catalog::format(kSet, number, fallback), ap);
    va_end(ap);
    return text;
}

string errnoText(int e) {
    char buffer[128] = {};
    return string(strerror_r(e, buffer, sizeof buffer));
}

void logFailure(const string &message) {
    dprintfx(D::ALWAYS, "(VARNOK) %s: %s", kMapperLabel, message.c_str());
}

// The child's standard output (kept up to kMappedBytes) and its error
// (logged line by line under the exit's label, up to kStderrBytes), until
// both end; output beyond the bounds is read and dropped.
string readMapperOutput(Process &child) {
    string output;
    std::string errors;
    size_t errorBytes = 0;
    readChildStreams(child, 4096, [&](int stream, const char *data, size_t got) {
        if (stream == 1) {
            const size_t room = kMappedBytes - static_cast<size_t>(output.length());
            output += std::string(data, got < room ? got : room).c_str();
            return;
        }
        const size_t taken = std::min(got, kStderrBytes - errorBytes);
        errors.append(data, taken);
        errorBytes += taken;
        for (size_t end; (end = errors.find('\n')) != std::string::npos; errors.erase(0, end + 1))
            dprintfx(D::ALWAYS, "Cluster User Mapper: %s\n", errors.substr(0, end).c_str());
    });
    if (!errors.empty()) dprintfx(D::ALWAYS, "Cluster User Mapper: %s\n", errors.c_str());
    return output;
}

// The exit code read as a signed 8-bit number, as the exit's own return
// value was meant.
int signedExitCode(int status) {
    const int code = (status >> 8) & 0xff;
    return code >= 129 ? code - 256 : code;
}
}  // namespace

string LmDaemon::userMapperPath() {
    ZqCluster *c = cluster();
    return c ? c->stringValue(Kw::CLUSTER_USER_MAPPER) : string();
}

int LmDaemon::userMapperProcess(string &user, string &cluster, string &mapped, string &message) {
    const string path = userMapperPath();
    for (int mode : {F_OK, R_OK, X_OK}) {
        if (zq_accessx(path.c_str(), mode, Access::SELF) == 0) continue;
        const int e = errno;
        message = catalogText(
            1, "%s7628-826 The Schedd cannot access the %s installation exit %s. errno=%d [%s].\n", "",
            kMapperName, path.c_str(), e, errnoText(e).c_str());
        logFailure(message);
        return -1;
    }
    dprintfx(D::MULTICLUSTER,
             "(VARNOK) userMapperProcess: Invoking user mapper installation exit: %s \n", path.c_str());
    // Each value is an argument of its own: a user or cluster name is never
    // read as shell syntax.
    VarnokTarvProcess child(path, {user, cluster, string("1")});
    Event ended;
    const int pid = child.run(&ended);
    if (pid <= 0) {
        const int e = pid < 0 ? -pid : EINVAL;
        dprintfx(D::ALWAYS, "(VARNOK) %s: Process::open failed to spawn %s, errno=%d [%s].\n",
                 kMapperLabel, path.c_str(), e, errnoText(e).c_str());
        message = catalogText(5,
                              "%s7628-830 User mapping was requested for user name %s on cluster %s, "
                              "but an error occurred invoking the user mapper installation exit.\n",
                              "", user.c_str(), cluster.c_str());
        return -1;
    }
    // Other transactions go on while the exit runs.
    Thread::loseControl();
    const string output = readMapperOutput(child);
    child.waitForExit(0);
    int result = 0;
    if (output.empty()) {
        message = catalogText(
            6, "%s7628-831 The Schedd did not receive the mapped user name from the user mapper program %s.\n",
            "", path.c_str());
        logFailure(message);
        result = -1;
    } else {
        const int newline = output.find('\n');
        mapped = newline < 0 ? output : output.substr(0, newline);
        dprintfx(D::MULTICLUSTER,
                 "(VARNOK) userMapperProcess: User mapper exit mapped user name %s from cluster %s to "
                 "user name %s.\n",
                 user.c_str(), cluster.c_str(), mapped.c_str());
    }
    const int status = child.waitStatus();
    const int code = signedExitCode(status);
    dprintfx(D::MULTICLUSTER,
             "(VARNOK) User Mapper program %s completed, termsig = %d, coredump = %d, retcode = %d\n",
             path.c_str(), status & 0x7f, status & 0x80, code);
    if (result == 0 && code < 0) {
        message = catalogText(7, "%s7628-832 The user mapper program %s failed with rc = %d.\n", "",
                              path.c_str(), code);
        logFailure(message);
        result = -1;
    }
    return result;
}

// The job takes this cluster's user of the name, looked up here: the ids
// and home directory another cluster sent stand for nothing on this one.
// Null, or the text for the submitter.
string *LmDaemon::giveJobLocalUser(LmJob *job, const string &user, int options) {
    auto *credential = new Credential;
    credential->setFlags(options);
    const bool known = credential->getCredentials(user) == 0;
    if (!known || (credential->isPrivileged() && !rootJobsAllowed())) {
        auto *text = new string(catalogText(
            4, "%s7628-829 The mapped user name %s for job %s is not a valid user on cluster %s.\n", "",
            user.c_str(), job->id().c_str(), thisMClusterName().c_str()));
        dprintfx(D::ALWAYS, "(VARNOK) %s: %s", kCredentialLabel, text->c_str());
        credential->deallocate();
        return text;
    }
    job->credential(*credential);
    return nullptr;
}

string *LmDaemon::mapUserCredential(ScheddJob *record, int rc, string mapped, string message) {
    LmJob *job = record ? record->job() : nullptr;
    if (!job) return new string(message);
    if (userMapperPath().empty() || rc == 1) {
        if (rc == 1)
            dprintfx(D::MULTICLUSTER,
                     "(VARNOK) %s: User mapper rc = %d, using submitting credential for job\n",
                     kCredentialLabel, rc);
        Credential *submitting = job->submittingCredential();
        if (!submitting) return new string(message);
        return giveJobLocalUser(job, submitting->userName(), submitting->flags());
    }
    if (rc != 0) return new string(message);
    dprintfx(D::MULTICLUSTER, "(VARNOK) %s: mapped user name is %s, message is %s, rc = %d\n",
             kCredentialLabel, mapped.c_str(), message.c_str(), rc);
    return giveJobLocalUser(job, mapped, kMappedCredentialOptions);
}

string LmDaemon::thisMClusterName() {
    string name;
    if (ZqCluster *c = cluster())
        if (ZqMCluster *mc = c->getMCluster()) {
            name = mc->name();
            mc->rel_ref(kCredentialLabel);
        }
    return name;
}
