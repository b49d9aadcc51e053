/*
 * Builds a scratch cluster directory under /tmp and runs programs against it. The constructor
 * copies the sample configuration, lays out the run directories, links the programs and rewrites
 * Tarv_config. The other methods work through files below that directory: startMaster points the
 * master at them by its environment, pidOf reads the master's log, and submitAs passes the job
 * socket's path to a program run as another user. Callers check made() first, since a failed step
 * does not throw.
 */
#include "testing/MasterClusterSite.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>


#include <cstdlib>
#include <fstream>
#include <sstream>

#include "testing/LogFileLines.h"

namespace standin {

namespace {
bool run(const std::string &command) { return system(command.c_str()) == 0; }
}  // namespace

MasterClusterSite::MasterClusterSite(const std::string &sampleConfig,
                                     const std::map<std::string, std::string> &programs,
                                     std::map<std::string, std::string> overrides) {
    char pattern[] = "/tmp/master-cluster-XXXXXX";
    if (!mkdtemp(pattern)) return;
    dir = pattern;
    // mkdtemp makes the directory with mode 0700, which would shut out the users submitAs switches
    // to. The modes below are set by chmod because mkdir's are cut by the umask; 01777 lets users
    // create files but not remove each other's.
    made_ = chmod(dir.c_str(), 0755) == 0 && run("cp '" + sampleConfig + "'/* '" + dir + "'") &&
            run("mkdir -p '" + dir + "/bin' '" + dir + "/run/log' '" + dir + "/run/spool' '" + dir +
                "/run/execute' '" + dir + "/run/comm' '" + dir + "/run/savelogs' '" + dir +
                "/stdio'") &&
            chmod((dir + "/run/comm").c_str(), 0777) == 0 &&
            chmod((dir + "/run/execute").c_str(), 01777) == 0 &&
            chmod((dir + "/stdio").c_str(), 01777) == 0;
    for (const auto &[name, path] : programs)
        made_ = made_ && symlink(path.c_str(), (dir + "/bin/" + name).c_str()) == 0;
    std::ofstream(dir + "/mail.sh") << "#!/bin/sh\ncat >> '" << dir << "/mail.out'\n";
    made_ = made_ && chmod((dir + "/mail.sh").c_str(), 0755) == 0;

    // emplace keeps a value the caller gave for these three keywords, whereas the ports below
    // replace the caller's.
    overrides.emplace("TARV_ADMIN", "root");
    overrides.emplace("MACHINE_AUTHENTICATION_OFF", "true");
    overrides.emplace("MAIL_PROGRAM", dir + "/mail.sh");
    const char *portKeywords[] = {"MASTER_STREAM_PORT", "MASTER_DGRAM_PORT",   "STARTD_STREAM_PORT",
                                  "STARTD_DGRAM_PORT",  "SCHEDD_STREAM_PORT",  "SCHEDD_STATUS_PORT",
                                  "RESOURCE_MGR_PORT",  "NEGOTIATOR_STREAM_PORT",
                                  "COLLECTOR_DGRAM_PORT"};
    // ports_[i] belongs to portKeywords[i], so the array, the keyword list and this bound must
    // change together.
    for (int i = 0; i < 9; ++i) {
        made_ = made_ && ports_[i].port() > 0;
        overrides[portKeywords[i]] = std::to_string(ports_[i].port());
    }
    std::ifstream in(dir + "/Tarv_config");
    std::string text, line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string keyword;
        words >> keyword;
        // Drops the lines whose first word is overridden, as the new values are appended at the
        // end. The word ends at white space: "TARV_ADMIN = x" is dropped, "TARV_ADMIN=x" is kept.
        if (!overrides.count(keyword)) text += line + "\n";
    }
    for (const auto &[keyword, value] : overrides) text += keyword + " = " + value + "\n";
    std::ofstream(dir + "/Tarv_config", std::ios::trunc) << text;
}

MasterClusterSite::~MasterClusterSite() {
    // TARVEX_KEEP_SITE keeps the directory for a look after a failure.
    if (!dir.empty() && !keep && !getenv("TARVEX_KEEP_SITE")) run("rm -rf '" + dir + "'");
}

int MasterClusterSite::pidOf(const std::string &daemon) const {
    int pid = -1;
    const std::string mark = daemon + " started, pid = ";
    for (const std::string &l : linesOf(log("MasterLog"))) {
        size_t at = l.find(mark);
        // Later matches overwrite earlier ones, so a restarted daemon gives its newest pid; atoi
        // stops at the first character after the digits.
        if (at != std::string::npos) pid = std::atoi(l.c_str() + at + mark.size());
    }
    return pid;
}

bool MasterClusterSite::setMaxStarters(int n) {
    const std::string admin = dir + "/Tarv_admin";
    std::ifstream in(admin);
    std::string text, line;
    bool set = false;
    while (std::getline(in, line)) {
        // Only the first matching line is replaced, and as a whole; later stanzas keep their own
        // value.
        if (line.find("max_starters =") != std::string::npos && !set) {
            line = "    max_starters = " + std::to_string(n);
            set = true;
        }
        text += line + "\n";
    }
    std::ofstream(admin, std::ios::trunc) << text;
    return set;
}

std::vector<std::string> MasterClusterSite::submitAs(const std::string &submit,
                                                     const std::string &user,
                                                     const std::vector<std::string> &options,
                                                     const std::vector<std::string> &rest,
                                                     int *status) const {
    std::vector<std::string> lines;
    *status = -1;
    passwd *pw = getpwnam(user.c_str());
    int out[2];
    // Both ends close on exec, but the copy dup2 makes on descriptor 1 does not, so the program
    // holds the pipe only as its standard output.
    if (!pw || pipe2(out, O_CLOEXEC) != 0) return lines;
    std::vector<std::string> argv = {submit};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(dir + "/run/comm/.schedd_sun");
    argv.insert(argv.end(), rest.begin(), rest.end());
    pid_t child = fork();
    if (child == 0) {
        std::vector<char *> v;
        for (std::string &a : argv) v.push_back(a.data());
        v.push_back(nullptr);
        dup2(out[1], 1);
        // Groups and gid go first, because after setuid the process no longer has the privilege to
        // change them. Exit status 126 tells a failed switch from a failed exec (127).
        if (setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0)
            _exit(126);
        execv(v[0], v.data());
        _exit(127);
    }
    // While this process held the write end open, the read loop below would never see the end of
    // the output.
    close(out[1]);
    if (child < 0) {
        close(out[0]);
        return lines;
    }
    std::string text;
    char buf[4096];
    // Reads to the end before waiting: a child with more output than the pipe holds would block in
    // write while waitpid waited for it.
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    close(out[0]);
    int st = 0;
    // A child killed by a signal leaves *status at -1.
    if (waitpid(child, &st, 0) == child && WIFEXITED(st)) *status = WEXITSTATUS(st);
    std::istringstream words(text);
    for (std::string l; std::getline(words, l);) lines.push_back(l);
    return lines;
}

int MasterClusterSite::startMaster(const char *arg) const {
    pid_t caller = fork();
    // The parent returns here, with -1 if fork failed; the variables are set in the child alone,
    // so the calling process keeps its own environment.
    if (caller != 0) return caller;
    setenv("TARV_CONFIG", (dir + "/Tarv.cfg").c_str(), 1);
    setenv("TARV_LOG_DUMP_DIR", dir.c_str(), 1);
    setenv("TARV_DAEMON_STANDIN_EVENTS", (dir + "/events").c_str(), 1);
    setenv("TARV_DAEMON_STANDIN_DIR", dir.c_str(), 1);
    const std::string master = dir + "/bin/Tarv_master";
    // A null arg ends the argument list early, leaving just -q.
    execl(master.c_str(), "Tarv_master", "-q", arg, nullptr);
    _exit(127);
}

}  // namespace standin
