/*
 * Keeps the environment entries of a step in separate lists and joins them differently for the
 * prolog, the user's task and the epilog. Prolog entries wait in a queue until saveProlog writes
 * them to the status file, while user variables given with a file and exit codes are written at
 * once. From that file restore rebuilds the lists. The step's own variables are reached through a
 * pointer set by initEnv, so they appear in the task's environment only after that call.
 */
#include "starter/Environment.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "runtime/base/Catalog.h"
#include "runtime/base/Log.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/model/Job.h"
#include "runtime/model/Step.h"
#include "runtime/model/Task.h"
#include "runtime/net/Socket.h"
#include "runtime/security/Credential.h"
#include "runtime/store/StatusFile.h"
#include "starter/Starter.h"
#include "starter/StarterConfig.h"
#include "starter/StatusMgr.h"

namespace {
bool beginsWith(const string &s, const char *prefix) {
    return strncmp(s.c_str(), prefix, strlen(prefix)) == 0;
}

string joined(const std::vector<string> &parts) {
    string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += " ";
        out += parts[i];
    }
    return out;
}

// An entry without an equals sign counts as a name as a whole.
string nameOf(const string &entry) {
    int eq = entry.find('=');
    return eq >= 0 ? entry.substr(0, eq) : entry;
}

// The user variables a program with more rights than the user may get:
// the job's TARV_ variables and those the starter sets for the user.
bool allowedAboveUser(const string &entry) {
    // The equals sign makes these exact names: "PWD=" does not let "PWDX=1" through. For TARV_ the
    // beginning of the name is enough.
    static const char *const named[] = {
        "PWD=", "QN_RM_EXEC_STRING=", "MP_CHECKPOINT=", "MP_CKPTDIR="};
    for (const char *n : named)
        if (beginsWith(entry, n)) return true;
    return beginsWith(entry, "TARV_");
}

bool hasName(const std::vector<string> &entries, const string &name) {
    for (const string &e : entries)
        if (nameOf(e) == name) return true;
    return false;
}
}  // namespace

void Environment::initEnv(Step *step) {
    // A pointer, not a copy: the step must outlive its use here, and setPwdVar changes the step's
    // own list through it.
    stepEnv_ = &step->stepVars().environment;
}

// Nothing is written here; the entry is queued so that saveProlog can append the whole batch in
// one call.
void Environment::addProlog(const string &entry, StatusFile *) {
    prolog_.push_back(entry);
    unsaved_.push_back(entry);
}

void Environment::saveProlog(StatusFile *file) {
    if (file && !unsaved_.empty()) file->appendEnvironment(StepItem::ENVIRONMENT, unsaved_);
    // The queue is emptied even without a file, so those entries are not written by a later call.
    unsaved_.clear();
}

int Environment::initPrologEnv(Step *step, Job *job, const string &jobType, StatusFile *file,
                               string &) {
    const StepVars &v = step->stepVars();
    // Entries pushed straight into the list are given to the programs but not queued for the
    // status file; those added through addProlog are both.
    prolog_.push_back("QN_RM_BATCH=yes");
    prolog_.push_back("TARVBATCH=yes");
    prolog_.push_back("TARV_ACTIVE=1.0.0");
    prolog_.push_back("TARV_COMM_DIR=" + StarterConfig::text(Kw::COMM));
    addProlog("TARV_STEP_ID=" + step->id(), file);
    addProlog("TARV_JOB_NAME=" + job->name(), file);
    addProlog(string("TARV_STEP_NAME=") + string::format("%d", step->number()), file);
    addProlog("TARV_STEP_OWNER=" + (job->credential() ? job->credential()->userName() : string()),
              file);
    // Without a master task the command and argument entries are left out, not set to empty.
    if (Task *t = masterTaskOf(step)) {
        addProlog("TARV_STEP_COMMAND=" + t->executable, file);
        addProlog("TARV_STEP_ARGS=" + joined(t->arguments), file);
    }
    addProlog("TARV_STEP_IN=" + v.input, file);
    addProlog("TARV_STEP_OUT=" + v.output, file);
    addProlog("TARV_STEP_ERR=" + v.error, file);
    addProlog("TARV_STEP_INITDIR=" + v.iwd, file);
    addProlog("TARV_STEP_CLASS=" + v.className, file);
    addProlog("TARV_STEP_ACCT=" + v.account(), file);
    addProlog("TARV_STEP_GROUP=" + v.group, file);
    addProlog("TARV_STEP_TYPE=" + jobType, file);
    prolog_.push_back(string::format("TARV_STARTD_PORT=%d", static_cast<int>(StarterConfig::number(
                                                                Kw::STARTD_STREAM_PORT, 9611))));
    prolog_.push_back(string::format("TARV_STEP_NICE=%d", StarterConfig::classNice(v.className)));
    // The id of the process that builds the list, not of a program started later.
    prolog_.push_back(string::format("TARV_PID=%d", static_cast<int>(getpid())));
    return 0;
}

void Environment::initTaskEnv(Step *) {
    // The empty values are placeholders: JobMgr::runUserChild fills in USER, HOME and SHELL just
    // before the program starts.
    taskDefaults_ = {"USER=", "HOME=", "PATH=/usr/sbin:/usr/bsd:/sbin:/usr/bin:/bin:/usr/bin/X11",
                     "SHELL="};
}

void Environment::initResourceList(const std::vector<string> &hosts, StatusFile *file) {
    // Up to 128 hosts are listed; with 129 the variable is not set at all.
    if (hosts.size() > 128) return;
    string value = "TARV_PROCESSOR_LIST=";
    // Each host is followed by a blank, the last one too: two hosts a and b give "a b ".
    for (const string &h : hosts) value += h + " ";
    addProlog(value, file);
}

std::vector<string> Environment::getPrologEnv() const {
    return prolog_;
}

// Later lists do not replace earlier ones, so a name can occur more than once. The starter's
// prolog entries come last.
std::vector<string> Environment::getTaskEnv() const {
    std::vector<string> out = taskDefaults_;
    if (stepEnv_) out.insert(out.end(), stepEnv_->begin(), stepEnv_->end());
    out.insert(out.end(), userVars_.begin(), userVars_.end());
    out.insert(out.end(), prolog_.begin(), prolog_.end());
    return out;
}

std::vector<string> Environment::getEpilogEnv() const {
    // The starter's own entries first, and no user variable of one of their
    // names: whichever copy a reader takes, it is the starter's.
    std::vector<string> out = taskDefaults_;
    out.insert(out.end(), prolog_.begin(), prolog_.end());
    out.insert(out.end(), exitStatus_.begin(), exitStatus_.end());
    // A copy taken before any user variable is added, so the user's entries are compared with the
    // starter's and not with each other.
    const std::vector<string> own = out;
    for (const string &entry : userVars_) {
        // Two tests: the name must be of a permitted kind, and the starter must not have set it. A
        // user's TARV_STEP_ID passes the first but is dropped by the second once the prolog list
        // holds that name.
        if (!allowedAboveUser(entry) || hasName(own, nameOf(entry))) {
            dprintfx(D::ALWAYS, "%s The user variable %s is not passed to the epilog.\n",
                     Starter::step_id, nameOf(entry).c_str());
            continue;
        }
        if (beginsWith(entry, "PWD=")) {
            const char *dir = entry.c_str() + 4;
            // This changes the directory of the calling process, so building the list has a
            // lasting effect. If the directory cannot be entered, PWD is left out and the present
            // directory stays.
            if (chdir(dir) != 0) {
                int err = errno;
                dprintfx(D::ALWAYS, 1, 2,
                         "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                         programName(), "user's working directory", dir,
                         Socket::localHostName().c_str(), static_cast<int>(geteuid()), err,
                         strerror(err));
                dprintfx(D::ALWAYS,
                         "The PWD environment variable is omitted from the environment when "
                         "running the epilog.\n");
                continue;
            }
        }
        out.push_back(entry);
    }
    return out;
}

// Kept in memory only; the form with a file also records the variable, so that restore can bring
// it back.
void Environment::addUserVar(const string &entry) {
    userVars_.push_back(entry);
}

void Environment::addUserVar(const string &entry, StatusFile *file) {
    userVars_.push_back(entry);
    if (file) file->appendEnvironment(StepItem::USER_VARIABLE, entry);
}

void Environment::setPwdVar(const string &directory) {
    // The first PWD found is changed, looking at the user variables before the step's own; a new
    // one is added only if neither has it. The change is not written to the status file.
    for (string &e : userVars_)
        if (beginsWith(e, "PWD=")) {
            e = "PWD=" + directory;
            return;
        }
    if (stepEnv_)
        for (string &e : *stepEnv_)
            if (beginsWith(e, "PWD=")) {
                e = "PWD=" + directory;
                return;
            }
    userVars_.push_back("PWD=" + directory);
}

void Environment::addExitStatus(const char *name, int status, StatusFile *file) {
    string entry = string::format("%s=%d", name, status);
    // Kept apart from the prolog list, so only getEpilogEnv hands it out. In the file it is stored
    // under the same item as the prolog entries, so after a restore it comes back as one of them.
    exitStatus_.push_back(entry);
    if (file) file->appendEnvironment(StepItem::ENVIRONMENT, entry);
}

void Environment::setPrologExitStatus(int status, StatusFile *file) {
    addExitStatus("TARV_PROLOG_EXIT_CODE", status, file);
}
void Environment::setUePrologExitStatus(int status, StatusFile *file) {
    addExitStatus("TARV_USER_PROLOG_EXIT_CODE", status, file);
}
void Environment::setMasterExitStatus(int status, StatusFile *file) {
    addExitStatus("TARV_JOB_STEP_EXIT_CODE", status, file);
}

// Returns 0 when the prolog list was restored and 1 otherwise. Both lists are replaced, not added
// to.
int Environment::restore(StatusFile *file) {
    // No user variables were saved when the user environment prolog set
    // none: the prolog list is restored all the same.
    std::vector<string> vars;
    int rc = file->restoreEnvironment(StepItem::USER_VARIABLE, vars);
    if (rc != 0 && rc != StatusFile::ABSENT) {
        dprintfx(D::ALWAYS, "Environment restore failed, return = %d\n", rc);
        return 1;
    }
    // Already replaced by the time the prolog list is read, so a failure there leaves the restored
    // user variables in place.
    userVars_ = vars;
    std::vector<string> entries;
    rc = file->restoreEnvironment(StepItem::ENVIRONMENT, entries);
    if (rc != 0) {
        // A missing prolog list is a failure as well, but it is not logged.
        if (rc != StatusFile::ABSENT)
            dprintfx(D::ALWAYS, "Prolog environment restore failed, return = %d\n", rc);
        return 1;
    }
    prolog_ = entries;
    return 0;
}

// Takes one line of the form "env NAME=value". Any other line is logged and ignored, and the
// caller is not told.
void Environment::userPrologCommand(const string &line, StatusFile *file) {
    dprintfx(D::ALWAYS, "%s Command from user environment prolog : %s\n", Starter::step_id,
             line.c_str());
    const char *p = line.c_str();
    if (strncmp(p, "env", 3) != 0) {
        dprintfx(D::ALWAYS, "%s Unknown command from user environment prolog: %s\n",
                 Starter::step_id, p);
        return;
    }
    auto word = [](unsigned char c) { return std::isalnum(c) || c == '_'; };
    while (*p && word(static_cast<unsigned char>(*p))) ++p;
    while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
    // Marks the start of the name. For "env FOO=a b" it points at "FOO=a b", and that whole rest
    // of the line is stored, blanks in the value included.
    const char *name = p;
    while (*p && word(static_cast<unsigned char>(*p))) ++p;
    // Refuses an empty name and a name not directly followed by the equals sign, such as "env FOO
    // = 1". An empty value, as in "env FOO=", is accepted.
    if (p == name || *p != '=') {
        dprintfx(D::ALWAYS, "%s env command syntax error (expecting id=value) : %s\n",
                 Starter::step_id, line.c_str());
        return;
    }
    addUserVar(string(name), file);
}
