/*
 * Builds a throwaway directory for one job-queue daemon, starts the daemon on it and watches it
 * from outside. The SubmitSite constructor makes the directories and configuration files, and
 * daemonEnv points the daemon at them, so ready() should be checked before startScheddOn.
 * waitUntilAnswering then polls the Unix socket, and waitForLines polls a text file such as the
 * daemon's log. The site must outlive the program started on it, because its destructor deletes
 * the directory.
 */
#include "testing/SubmitStandinSite.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "testing/SubmitStandin.h"

namespace standin {

namespace {
constexpr const char *kOtherAddress = "127.0.0.1";
}

SubmitSite::SubmitSite(const std::string &prefix, const std::string &base) {
    // mkdtemp needs the six X at the very end and overwrites them in place, hence the writable,
    // null-terminated copy.
    std::string pattern = base + "/" + prefix + "-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // A failure here leaves dir_ empty and ready_ false, and the empty dir_ tells the destructor
    // that there is nothing to delete.
    if (!mkdtemp(name.data())) return;
    dir_ = name.data();
    // mkdtemp creates the directory with mode 0700, so chmod opens it to other users. comm gets a
    // chmod after its mkdir because the umask cuts mkdir's mode: with umask 077, 0755 would become
    // 0700.
    bool made = chmod(dir_.c_str(), 0755) == 0 && mkdir(spool().c_str(), 0700) == 0 &&
                mkdir(comm().c_str(), 0755) == 0 && chmod(comm().c_str(), 0755) == 0;
    bool ports = true;
    for (const ReservedPort &p : ports_) ports = ports && p.port() > 0;
    write("Tarv.cfg", "TarvConfig = Tarv_config\n");
    write("Tarv_admin", std::string("localhost: type = machine\n    alias = $(HOST)\n") +
                            kSiteCmAddress + ": type = machine\n" + kOtherAddress +
                            ": type = machine\n");
    // Mail goes into a file of the site.
    write("mail.sh", "#!/bin/sh\ncat >> '" + dir_ + "/mail.out'\n");
    // A file created by ofstream has no execute bit, so this has to follow the write.
    made = made && chmod((dir_ + "/mail.sh").c_str(), 0755) == 0;
    configure();
    ready_ = made && ports;
}

SubmitSite::~SubmitSite() {
    if (dir_.empty()) return;
    std::string command = "rm -rf '" + dir_ + "'";
    if (system(command.c_str()) != 0) return;
}

// Each call replaces the whole file, so extra lines from an earlier call are gone unless passed
// again.
void SubmitSite::configure(const std::string &extra, const std::string &debugFlags) {
    write("Tarv_config", "SPOOL = " + spool() + "\nCOMM = " + comm() + "\nSCHEDD_LOG = " + log() +
                             "\nADMIN_FILE = " + dir_ + "/Tarv_admin\nSCHEDD_LOG_BUFFER = 200\n" +
                             "SCHEDD_DEBUG = " + debugFlags + "\n" +
                             "SCHEDD_STREAM_PORT = " + std::to_string(streamPort()) + "\n" +
                             "SCHEDD_STATUS_PORT = " + std::to_string(statusPort()) + "\n" +
                             "NEGOTIATOR_STREAM_PORT = " + std::to_string(negotiatorPort()) + "\n" +
                             "COLLECTOR_DGRAM_PORT = " + std::to_string(collectorPort()) + "\n" +
                             "RESOURCE_MGR_PORT = " + std::to_string(resmgrPort()) + "\n" +
                             "CENTRAL_MANAGER_LIST = " + kSiteCmAddress + "\n" +
                             "RESOURCE_MGR_LIST = " + kOtherAddress + "\n" + "MAIL_PROGRAM = " +
                             dir_ + "/mail.sh\nMACHINE_AUTHENTICATION_OFF = true\n" +
                             // The tests and benchmarks submit as root.
                             "ALLOW_ROOT_JOBS = true\n" + extra);
}

// The temporary stream closes at the end of the statement, so the text is out of its buffer on
// return.
void SubmitSite::write(const std::string &name, const std::string &text) const {
    std::ofstream(dir_ + "/" + name, std::ios::trunc) << text;
}

std::vector<string> SubmitSite::daemonEnv() const {
    return {("TARV_CONFIG=" + dir_ + "/Tarv.cfg").c_str(), ("TARV_SCHEDD_DUMP_DIR=" + dir_).c_str(),
            ("TARV_LOG_DUMP_DIR=" + dir_).c_str(), "PATH=/usr/bin:/bin"};
}

SiteProgram::SiteProgram(const char *path, const std::vector<string> &argv,
                         const std::vector<string> &env) {
    pid_ = process_.spawnve(&exited_, path, argv, env);
}

SiteProgram::~SiteProgram() {
    if (started() && !process_.reaped()) killHard(20000);
}

int SiteProgram::exitCode(long timeoutMs) {
    int status = 0;
    if (!started() || !exited_.timedWait(timeoutMs, &status)) return -1;
    // A wait status is not an exit code: a program that returned 3 gives 3, one ended by SIGKILL
    // (9) gives 128 + 9 = 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool SiteProgram::killHard(long timeoutMs) {
    if (!started()) return false;
    process_.kill(SIGKILL);
    return process_.waitForExit(timeoutMs);
}

// The result is not null even when the spawn failed; started() tells.
std::unique_ptr<SiteProgram> startScheddOn(const char *path, const SubmitSite &site) {
    return std::make_unique<SiteProgram>(path, std::vector<string>{"Tarv_schedd", "-f"},
                                         site.daemonEnv());
}

// The limit adds up the sleeps only: 50 ms with a poll of 10000 us allows attempts at 0, 10000 and
// so on to 50000, six in all. pollUs must be above zero for the loop to end.
bool waitUntilAnswering(const SubmitSite &site, long timeoutMs, long pollUs) {
    for (long waited = 0; waited <= timeoutMs * 1000; waited += pollUs) {
        auto session = Session::overUnix(site.unixPath());
        if (session && session->getJobid().failure.empty()) return true;
        usleep(static_cast<useconds_t>(pollUs));
    }
    return false;
}

// A line holding text twice counts once. A file that cannot be opened gives 0, so waitForLines may
// start before the log exists.
int countLines(const std::string &path, const std::string &text) {
    int n = 0;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

// The first check comes before any sleep, so a timeout of 0 still looks once.
bool waitForLines(const std::string &path, const std::string &text, int times, long timeoutMs) {
    for (long waited = 0; waited <= timeoutMs; waited += 10) {
        if (countLines(path, text) >= times) return true;
        usleep(10000);
    }
    return false;
}

long residentKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

}  // namespace standin
