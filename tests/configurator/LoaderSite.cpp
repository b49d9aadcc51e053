/*
 * Builds a private place to run the loader in and reads back what it left in shared memory. The
 * constructor enters a new IPC namespace and then makes a scratch directory; if either fails, why_
 * is set and ready() answers false, so tests check it first. Each run is a forked child whose
 * output goes to files in that directory. The key functions derive the System V key from the
 * master file, which must therefore exist before they are called.
 */
#include "tests/configurator/LoaderSite.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "runtime/config/ShmImage.h"

namespace loader {
namespace {
const char *const kGlobal =
    "ADMIN_FILE = $(CONFIG_DIR)/Tarv_admin\n"
    "RESTARTS_PER_HOUR = 30\n"
    "TARV_ADMIN = root\n";
// The stanzas refer to each other: m1 names the group racks and the adapter m1_eth0, racks names
// the region r1, and r1 names m1 as manager. The two machine stanzas are what the loader reports
// as "There are 2 machine(s).", so adding one changes that expected text.
const char *const kAdmin =
    "default: type = class\n    nice = 3\n"
    "short: type = class\n    wall_clock_limit = 10:00\n"
    "default: type = user\n    default_class = short\n"
    "bob: type = user\n"
    "staff: type = group\n    admin = bob\n"
    "default: type = machine_group\n    max_starters = 3\n"
    "racks: type = machine_group\n    region = r1\n"
    "m1: type = machine\n    machine_group = racks\n    adapter_stanzas = m1_eth0\n"
    "m2: type = machine\n"
    "m1_eth0: type = adapter\n    adapter_name = eth0\n"
    "r1: type = region\n    region_mgr_list = m1\n"
    "here: type = cluster\n    local = true\n";

// A file that cannot be opened gives an empty string, which lets callers poll for a file that is
// still to be written.
std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Removes every segment and semaphore of this namespace.
void removeAll() {
    struct shm_info info {};
    // SHM_INFO answers the highest index in use in the kernel's table, not a count. On failure it
    // is -1 and the loop does not run.
    int last = shmctl(0, SHM_INFO, reinterpret_cast<struct shmid_ds *>(&info));
    for (int i = 0; i <= last; ++i) {
        struct shmid_ds ds {};
        // SHM_STAT takes a table index and answers the segment's identifier. Unused slots give -1
        // and are passed over.
        int id = shmctl(i, SHM_STAT, &ds);
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    }
    struct seminfo sinfo {};
    // semctl() expects its caller to define the union for the fourth argument; only the member
    // this command uses is declared.
    union {
        struct seminfo *info;
    } arg{&sinfo};
    last = semctl(0, 0, SEM_INFO, arg);
    for (int i = 0; i <= last; ++i) {
        struct semid_ds ds {};
        union {
            struct semid_ds *buf;
        } a{&ds};
        int id = semctl(i, 0, SEM_STAT, a);
        if (id >= 0) semctl(id, 0, IPC_RMID);
    }
}
}  // namespace

LoaderSite::LoaderSite() {
    if (unshare(CLONE_NEWIPC) != 0) {
        why_ = std::string("a System V IPC namespace cannot be made: ") + std::strerror(errno);
        return;
    }
    char pattern[] = "/tmp/tarvex-loader-XXXXXX";
    if (!mkdtemp(pattern)) {
        why_ = "no scratch directory";
        return;
    }
    dir_ = pattern;
    // mkdtemp() makes the directory with mode 0700. A run under another uid must be able to enter
    // it to read the configuration.
    chmod(dir_.c_str(), 0755);
}

LoaderSite::~LoaderSite() {
    removeAll();
    if (!dir_.empty()) (void)!std::system(("rm -rf '" + dir_ + "'").c_str());
}

std::string LoaderSite::write(const std::string &name, const std::string &text) const {
    const std::string path = dir_ + "/" + name;
    std::ofstream out(path, std::ios::trunc);
    out << text;
    return path;
}

std::string LoaderSite::read(const std::string &name) const {
    return slurp(dir_ + "/" + name);
}

void LoaderSite::writeConfiguration(const std::string &masterText) {
    write("Tarv.cfg", masterText);
    write("Tarv_config", kGlobal);
    write("Tarv_admin", kAdmin);
}

Result LoaderSite::run(const std::vector<std::string> &args, const RunOptions &options) const {
    // Both files are truncated by each run, so runs of one site must follow one another. Files
    // rather than pipes mean a program with much output cannot block while the parent waits.
    const std::string outPath = dir_ + "/.out", errPath = dir_ + "/.err";
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0) _exit(97);
        dup2(out, 1);
        dup2(err, 2);
        if (options.withConfig) setenv("TARV_CONFIG", masterFile().c_str(), 1);
        for (const auto &[name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
        // The order matters: once setuid() has given up root, the groups can no longer be changed.
        // The output files are already open by then, so the new user needs no right to create
        // them. Statuses 97, 98 and 99 come from this child, not from the program.
        if (options.uid != 0 &&
            (setgroups(0, nullptr) != 0 || setgid(options.gid) != 0 || setuid(options.uid) != 0))
            _exit(99);
        const std::string program = options.program.empty() ? TARV_CONFIGURATOR : options.program;
        std::vector<char *> argv = {const_cast<char *>(program.c_str())};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(98);
    }
    Result r;
    int status = 0;
    // A program ended by a signal leaves status at -1.
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    r.out = slurp(outPath);
    r.err = slurp(errPath);
    return r;
}

Result LoaderSite::runIsolated(const std::string &script,
                            const std::vector<std::pair<std::string, std::string>> &env) const {
    RunOptions options;
    options.program = "/usr/bin/unshare";
    options.env = env;
    // Added last, so it wins over a LOADER the caller passes, as run() sets the variables in order
    // and overwrites.
    options.env.emplace_back("LOADER", TARV_CONFIGURATOR);
    // A new process namespace applies only to children, hence --fork; bash becomes its process 1,
    // and when it ends the kernel ends whatever the script left running there.
    return run({"--pid", "--fork", "--mount-proc", "/bin/bash", "-c", script}, options);
}

int LoaderSite::firstKey() const {
    return generatedKey(1);
}

int LoaderSite::generatedKey(int attempt) const {
    // ftok() mixes the file's device and inode with the low eight bits of attempt, so the contents
    // of the file do not matter.
    return static_cast<int>(ftok(masterFile().c_str(), attempt));
}

int LoaderSite::segmentOf(int key) {
    // Without IPC_CREAT this only looks the key up; size 0 accepts a segment of any size.
    return shmget(key, 0, 0);
}

int LoaderSite::modeOf(int key) {
    struct shmid_ds ds {};
    int id = segmentOf(key);
    if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0) return -1;
    // The mask drops the kernel's status flags that share this field with the permissions.
    return ds.shm_perm.mode & 0777;
}

unsigned LoaderSite::sequenceOf(int key) {
    int id = segmentOf(key);
    if (id < 0) return 0;
    void *at = shmat(id, nullptr, SHM_RDONLY);
    // shmat() reports failure as -1 cast to a pointer, not as null.
    if (at == reinterpret_cast<void *>(-1)) return 0;
    unsigned seq = static_cast<const ShmImage::Header *>(at)->sequence;
    shmdt(at);
    return seq;
}

}  // namespace loader
