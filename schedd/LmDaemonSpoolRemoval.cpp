// Removal of a job's spool files, the start-up removal of spool files no
// stored job owns, and the list of checkpoint files to be cleaned up.
#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <unordered_set>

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
// ".tmp", the key of at least six digits. Answers the key, and whether the
// name is a temporary one.
// With executable, the index of an executable's name (-1 for others).
bool spoolFileKey(const char *base, int &key, bool &temporary, int *executable = nullptr) {
    if (std::strncmp(base, "job", 3) != 0) return false;
    long long number = 0, index = 0;
    bool isExecutable = false;
    const char *p = digits(base + 3, 6, number);
    if (!p || *p++ != '.') return false;
    if (std::strncmp(p, "jcf", 3) == 0) {
        p += 3;
    } else {
        if (std::strncmp(p, "ickpt.", 6) == 0) {
            p += 6;
            isExecutable = true;
        } else if (std::strncmp(p, "ckpt.", 5) == 0) {
            p += 5;
        } else {
            return false;
        }
        p = digits(p, 1, index);
        if (!p) return false;
    }
    temporary = *p != '\0';
    if (temporary && std::strcmp(p, ".tmp") != 0) return false;
    key = static_cast<int>(number);
    if (executable) *executable = isExecutable ? static_cast<int>(index) : -1;
    return true;
}

// A directory entry that is a regular file itself (a link is not).
bool isRegularFile(int dir, const struct dirent &entry) {
    if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_REG;
    struct stat st;
    return ::fstatat(dir, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// The base name of a path.
const char *baseName(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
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
    string name = vars.ckptFile.length() > 0 && vars.ckptFile[0] == '/'
                      ? vars.ckptFile
                      : vars.ckptDir + "/" + vars.ckptFile;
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
        int key = 0, executable = -1;
        bool temporary = false;
        if (!spoolFileKey(entry->d_name, key, temporary, &executable)) continue;
        if (temporary)
            listing.temporaryKeys.insert(key);
        else if (executable >= 0 && isRegularFile(::dirfd(dir), *entry))
            listing.executables.insert(SpoolListing::executableOf(key, executable));
        errno = 0;
    }
    listing.complete = errno == 0;
    if (!listing.complete)
        dprintfx(D::ALWAYS, "%s: Cannot read the spool directory %s. errno = %d [%s]\n",
                 "LmDaemon", spool_.c_str(), errno, strerror(errno));
    ::closedir(dir);
    return listing;
}

int LmDaemon::removeJobFilesFromSpool() {
    static const char *const label = "int LmDaemon::removeJobFilesFromSpool()";
    string pattern = spool_ + "/job*";
    glob_t found;
    int rc = glob(pattern.c_str(), 0, nullptr, &found);
    if (rc != 0 && rc != GLOB_NOMATCH) {
        dprintfx(D::ALWAYS, "%s: glob system call failed. glob_rc=%d\n", label, rc);
        globfree(&found);
        return -1;
    }
    if (rc == GLOB_NOMATCH || found.gl_pathc == 0)
        dprintfx(D::MULTICLUSTER | D::GENERAL, "%s: No job files were found in the %s directory.\n",
                 label, spool_.c_str());
    // The keys of the recovered jobs, looked up once per file.
    std::unordered_set<int> ownedKeys;
    UiList<Job>::cursor_t cursor = nullptr;
    for (Job *job = recoveryJobs_.next(cursor); job; job = recoveryJobs_.next(cursor))
        ownedKeys.insert(job->jobQueueKey());
    for (size_t i = 0; rc == 0 && i < found.gl_pathc; ++i) {
        const char *path = found.gl_pathv[i];
        const char *base = baseName(path);
        if (!*base || std::strcmp(base, "job_queue.dir") == 0 ||
            std::strcmp(base, "job_queue.pag") == 0)
            continue;
        dprintfx(D::GENERAL, "%s: Processing file %s \n", label, path);
        // Only the daemon's own spool files are ever removed.
        int key = 0;
        bool temporary = false;
        if (!spoolFileKey(base, key, temporary)) continue;
        if (temporary) {
            // No arrival runs before the listeners: a temporary file is
            // what one that broke off left.
            dprintfx(D::ALWAYS, "%s: Removing the temporary file %s of an arrival that ended.\n",
                     label, path);
        } else {
            if (ownedKeys.count(key)) continue;
            dprintfx(D::GENERAL,
                     "%s: Found job file that isn't owned by a current job, removing file %s.\n",
                     label, path);
        }
        removeLogged(string(path));
    }
    globfree(&found);
    return 0;
}
