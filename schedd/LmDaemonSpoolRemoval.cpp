// Removal of a job's spool files, the start-up removal of spool files no
// stored job owns, and the list of checkpoint files to be cleaned up.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "runtime/base/Log.h"
#include "runtime/config/Keyword.h"
#include "runtime/model/Job.h"
#include "runtime/security/Administrator.h"
#include "runtime/security/EffectiveUser.h"
#include "runtime/store/FileDesc.h"
#include "schedd/LmDaemon.h"

namespace {
constexpr int kCkptListFlags = O_WRONLY | O_CREAT | O_APPEND;  // 1089
constexpr mode_t kCkptListMode = 0644;

bool exists(const string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

void removeLogged(const string &path) {
    if (removeFile(path.c_str()) != 0)
        dprintfx(D::ALWAYS, "%s: Cannot remove %s. errno = %d [%s]\n", "LmDaemon", path.c_str(),
                 errno, strerror(errno));
}

// Reads the digits at p (at least min of them, zero-padded to min and no
// further, as "%0<min>d" prints them) into value; the first character after
// them, or null when they are not such a number.
const char *digits(const char *p, int min, long long &value) {
    value = 0;
    const char *start = p;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + (*p - '0');
        if (value > INT_MAX) return nullptr;
        ++p;
    }
    const long long count = p - start;
    if (count < min || (count > min && *start == '0')) return nullptr;
    return p;
}

// Whether base is the name of a spool file of this daemon:
// job<key>.jcf, job<key>.ickpt.<i> or job<key>.ckpt.<i>, each possibly with
// ".tmp", the key of at least six digits. Answers what the name says.
bool spoolFileKey(const char *base, LmDaemon::SpoolListing::File &file) {
    using Listing = LmDaemon::SpoolListing;
    if (std::strncmp(base, "job", 3) != 0) return false;
    long long number = 0, index = 0;
    Listing::Kind kind = Listing::JCF;
    const char *p = digits(base + 3, 6, number);
    if (!p || *p++ != '.') return false;
    if (std::strncmp(p, "jcf", 3) == 0) {
        p += 3;
    } else {
        if (std::strncmp(p, "ickpt.", 6) == 0) {
            p += 6;
            kind = Listing::EXECUTABLE;
        } else if (std::strncmp(p, "ckpt.", 5) == 0) {
            p += 5;
            kind = Listing::CHECKPOINT;
        } else {
            return false;
        }
        p = digits(p, 1, index);
        if (!p) return false;
    }
    const bool temporary = *p != '\0';
    if (temporary && std::strcmp(p, ".tmp") != 0) return false;
    file = {static_cast<int>(number), static_cast<int>(index), kind, temporary};
    return true;
}

// A directory entry that is a regular file itself (a link is not).
bool isRegularFile(int dir, const struct dirent &entry) {
    if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_REG;
    struct stat st;
    return ::fstatat(dir, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void LmDaemon::clearSpoolDirectory(Job *job, int all) {
    static const char *const label = "void LmDaemon::clearSpoolDirectory(Job*, int)";
    const int key = job->jobQueueKey();
    JobStep::Cursor cursor = nullptr;
    Step *first = job->getFirstJobStep(cursor);
    // A job bound to a reservation runs again: it keeps its executables and
    // its command file.
    const bool everything = all != 0 || !first || first->reservationId().empty();
    int i = 0;
    cursor = nullptr;
    for (Step *step = job->getFirstJobStep(cursor); step; step = job->getNextJobStep(cursor), ++i) {
        ScheddStep *record = registry_.findStep(step->id(), label);
        if (!record) continue;
        Semaphore &lock = step->executableLock();
        dprintfx(D::LOCKS, "%s: Attempting to get executable lock, value = %d\n", label,
                 lock.value());
        lock.p();
        dprintfx(D::LOCKS, "%s: Got executable lock, value = %d\n", label, lock.value());
        string ckpt = string::format("%s/job%06d.ckpt.%d", spool_.c_str(), key, i);
        if (exists(ckpt)) {
            dprintfx(D::ALWAYS, "CLEAR_SPOOL: Step %s.%d removing checkpoint file %s.\n",
                     job->id().c_str(), i, ckpt.c_str());
            removeLogged(ckpt);
        }
        string executable = string::format("%s/job%06d.ickpt.%d", spool_.c_str(), key, i);
        if (everything && exists(executable)) {
            dprintfx(D::GENERAL, "CLEAR_SPOOL: Step %s.%d removing executable %s.\n",
                     job->id().c_str(), i, executable.c_str());
            removeLogged(executable);
        }
        dprintfx(D::LOCKS, "%s: Releasing executable lock, value = %d\n", label, lock.value());
        lock.v();
        record->rel_stepRef(label);
    }
    if (!everything) return;
    // Executables beyond the steps serve no step: nothing sends them, so
    // no lock guards them. They are spooled one after the other.
    for (; i < job->executables(); ++i) {
        string executable = string::format("%s/job%06d.ickpt.%d", spool_.c_str(), key, i);
        if (!exists(executable)) break;
        dprintfx(D::GENERAL, "CLEAR_SPOOL: Job %s removing executable %s.\n", job->id().c_str(),
                 executable.c_str());
        removeLogged(executable);
    }
    string jcf = string::format("%s/job%06d.jcf", spool_.c_str(), key);
    if (exists(jcf)) {
        dprintfx(D::GENERAL, "CLEAR_SPOOL: Job %s removing user's JCF %s.\n", job->id().c_str(),
                 jcf.c_str());
        removeLogged(jcf);
    }
}

void LmDaemon::recordCkptFileName(Step *step) {
    static const char *const label = "void LmDaemon::recordCkptFileName(Step*)";
    const StepVars &vars = step->stepVars();
    if (vars.checkpoint == StepVars::CKPT_NO || clusterInt(Kw::CKPT_CLEANUP_INTERVAL, 0) <= 0)
        return;
    string name = vars.ckptFile().length() > 0 && vars.ckptFile()[0] == '/'
                      ? vars.ckptFile()
                      : vars.ckptDir() + "/" + vars.ckptFile();
    // One name per line: a name that holds a line end would put other
    // names into the list.
    if (name.find('\n') >= 0) {
        dprintfx(D::ALWAYS, "%s: The checkpoint file of step %s holds a line end; not recorded.\n",
                 label, step->id().c_str());
        return;
    }
    if (EffectiveUser::setEuid(ZelkorUid) != 0) {
        dprintfx(D::ALWAYS, "%s: Cannot act as the administrator: errno = %d [%s].\n", label, errno,
                 strerror(errno));
        return;
    }
    dprintfx(D::LOCKS, "%s: Attempting to get ckpt_cleanup_lock, value = %d\n", label,
             ckpt_cleanup_lock.value());
    ckpt_cleanup_lock.p();
    dprintfx(D::LOCKS, "%s: Got ckpt_cleanup_lock, value = %d\n", label, ckpt_cleanup_lock.value());
    string path = spool_ + "/ckpt_file_list";
    if (std::unique_ptr<FileDesc> list =
            FileDesc::open(path.c_str(), kCkptListFlags, kCkptListMode)) {
        string line = name + "\n";
        if (list->write(line.c_str(), line.length()) == line.length())
            dprintfx(0x200, "%s: Wrote checkpoint basename, %s, to file %s.\n", step->id().c_str(),
                     name.c_str(), path.c_str());
        else
            dprintfx(D::ALWAYS,
                     "%s: Cannot write checkpoint basename, %s, to file %s. errno=%d [%s]\n",
                     step->id().c_str(), name.c_str(), path.c_str(), errno, strerror(errno));
        if (list->close() != 0)
            dprintfx(D::ALWAYS, "%s: Cannot close %s. errno=%d [%s]\n", step->id().c_str(),
                     path.c_str(), errno, strerror(errno));
    } else {
        dprintfx(D::ALWAYS, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n",
                 step->id().c_str(), path.c_str(), kCkptListFlags, errno, strerror(errno));
    }
    dprintfx(D::LOCKS, "%s: Releasing ckpt_cleanup_lock, value = %d\n", label,
             ckpt_cleanup_lock.value());
    ckpt_cleanup_lock.v();
    if (EffectiveUser::unsetEuid() != 0)
        dprintfx(D::ALWAYS, "%s: Cannot return from the administrator: errno = %d [%s].\n", label,
                 errno, strerror(errno));
}

bool LmDaemon::SpoolListing::hasExecutable(int key, int index) const {
    return std::binary_search(executables.begin(), executables.end(), executableOf(key, index));
}

string LmDaemon::SpoolListing::path(const string &spool, const File &file) {
    // Exactly the name read: spoolFileKey takes only the digits "%06d" and
    // "%d" print.
    const char *tmp = file.temporary ? ".tmp" : "";
    switch (file.kind) {
        case EXECUTABLE:
            return string::format("%s/job%06d.ickpt.%d%s", spool.c_str(), file.key, file.index,
                                  tmp);
        case CHECKPOINT:
            return string::format("%s/job%06d.ckpt.%d%s", spool.c_str(), file.key, file.index,
                                  tmp);
        case JCF:
            break;
    }
    return string::format("%s/job%06d.jcf%s", spool.c_str(), file.key, tmp);
}

LmDaemon::SpoolListing LmDaemon::listSpool() {
    SpoolListing listing;
    DIR *dir = ::opendir(spool_.c_str());
    if (!dir) {
        dprintfx(D::ALWAYS, "%s: Cannot read the spool directory %s. errno = %d [%s]\n",
                 "LmDaemon", spool_.c_str(), errno, strerror(errno));
        return listing;
    }
    errno = 0;
    while (const struct dirent *entry = ::readdir(dir)) {
        const char *name = entry->d_name;
        if (std::strncmp(name, "job", 3) != 0) {
            errno = 0;
            continue;
        }
        listing.anyJobName = true;
        SpoolListing::File file;
        if (!spoolFileKey(name, file)) {
            if (std::strcmp(name, "job_queue.dir") != 0 && std::strcmp(name, "job_queue.pag") != 0)
                listing.otherJobNames.push_back(string(name));
            errno = 0;
            continue;
        }
        listing.files.push_back(file);
        if (file.temporary)
            listing.temporaryKeys.insert(file.key);
        else if (file.kind == SpoolListing::EXECUTABLE && isRegularFile(::dirfd(dir), *entry))
            listing.executables.push_back(SpoolListing::executableOf(file.key, file.index));
        errno = 0;
    }
    listing.complete = errno == 0;
    if (!listing.complete)
        dprintfx(D::ALWAYS, "%s: Cannot read the spool directory %s. errno = %d [%s]\n",
                 "LmDaemon", spool_.c_str(), errno, strerror(errno));
    ::closedir(dir);
    std::sort(listing.executables.begin(), listing.executables.end());
    return listing;
}

int LmDaemon::removeJobFilesFromSpool(const SpoolListing &listing) {
    static const char *const label = "int LmDaemon::removeJobFilesFromSpool()";
    // A file missing from a partial listing may be a stored job's own.
    if (!listing.complete) return -1;
    if (!listing.anyJobName)
        dprintfx(D::MULTICLUSTER | D::GENERAL, "%s: No job files were found in the %s directory.\n",
                 label, spool_.c_str());
    const bool logEach = logWants(D::GENERAL);
    if (logEach)
        for (const string &name : listing.otherJobNames)
            dprintfx(D::GENERAL, "%s: Processing file %s/%s \n", label, spool_.c_str(),
                     name.c_str());
    // The keys of the recovered jobs, sorted, looked up once per file.
    std::vector<int> ownedKeys;
    UiList<Job>::cursor_t cursor = nullptr;
    for (Job *job = recoveryJobs_.next(cursor); job; job = recoveryJobs_.next(cursor))
        ownedKeys.push_back(job->jobQueueKey());
    std::sort(ownedKeys.begin(), ownedKeys.end());
    for (const SpoolListing::File &file : listing.files) {
        const bool owned = std::binary_search(ownedKeys.begin(), ownedKeys.end(), file.key);
        // Only the daemon's own spool files are ever removed.
        if (owned && !file.temporary && !logEach) continue;
        const string path = SpoolListing::path(spool_, file);
        dprintfx(D::GENERAL, "%s: Processing file %s \n", label, path.c_str());
        if (file.temporary) {
            // No arrival runs before the listeners: a temporary file is
            // what one that broke off left.
            dprintfx(D::ALWAYS, "%s: Removing the temporary file %s of an arrival that ended.\n",
                     label, path.c_str());
        } else {
            if (owned) continue;
            dprintfx(D::GENERAL,
                     "%s: Found job file that isn't owned by a current job, removing file %s.\n",
                     label, path.c_str());
        }
        removeLogged(path);
    }
    return 0;
}
