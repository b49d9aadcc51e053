#include "testing/StartdSite.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "runtime/net/StarterSockets.h"

namespace standin {
StartdSite::StartdSite(const std::string &prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp rewrites its argument in place, so it needs a writable, null-terminated buffer. If
    // it fails, dir_ stays empty, ready_ stays false and the destructor has nothing to remove.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) return;
    dir_ = name.data();
    // mkdtemp creates the directory with mode 0700 and mkdir is subject to the umask, so chmod
    // sets the exact modes here. The chain stops at the first failure.
    bool made = chmod(dir_.c_str(), 0755) == 0 && mkdir(comm().c_str(), 0755) == 0 &&
                chmod(comm().c_str(), 0755) == 0 && mkdir(execute().c_str(), 0755) == 0 &&
                mkdir(scripts().c_str(), 0755) == 0;
    bool ports = true;
    for (const ReservedPort &p : ports_) ports = ports && p.port() > 0;
    write("Tarv.cfg", "TarvConfig = Tarv_config\n");
    write("starter.sh", "#!/bin/sh\nexit 0\n");
    made = made && chmod((dir_ + "/starter.sh").c_str(), 0755) == 0;
    configure();
    ready_ = made && ports;
}

namespace {
// SIGKILLs the starter stand-ins that recorded their pids beside events;
// a pid is this site's starter only while its environment names events.
void endStarters(const std::string &events) {
    // The pid must be above 1, since kill treats 0 and negative values as groups of processes. A
    // recorded pid may since belong to another process, so a whole entry of its null-separated
    // environment has to equal this site's events path. A process that is gone has no environ to
    // read and is skipped.
    std::ifstream pids(events + ".pids");
    const std::string mine = "TARV_STARTER_STANDIN_EVENTS=" + events;
    for (int pid = 0; pids >> pid;) {
        if (pid <= 1) continue;
        std::ifstream environ("/proc/" + std::to_string(pid) + "/environ");
        std::string entry;
        bool ours = false;
        while (!ours && std::getline(environ, entry, '\0')) ours = entry == mine;
        if (ours) kill(pid, SIGKILL);
    }
}
}  // namespace

StartdSite::~StartdSite() {
    if (dir_.empty()) return;
    // Starters are ended first, because the list of their pids lies in the directory about to be
    // deleted.
    endStarters(starterEvents());
    std::string command = "rm -rf '" + dir_ + "'";
    if (std::system(command.c_str()) != 0) return;
}

void StartdSite::configure(const std::string &extra, const std::string &machineLines,
                           bool withMachine) {
    // The default line is added only when machineLines does not mention the keyword itself. Both
    // are dropped when withMachine is false.
    const std::string noPool = machineLines.find("prestarted_starters") == std::string::npos
                                   ? "    prestarted_starters = 0\n"
                                   : "";
    std::string admin =
        withMachine ? "localhost: type = machine\n    alias = $(HOST)\n" + noPool + machineLines
                    : std::string();
    admin += "127.0.0.1: type = machine\n127.0.0.2: type = machine\n";
    write("Tarv_admin", admin);
    // Without useStarter, STARTER is the script from the constructor that exits with 0 at once.
    write("Tarv_config",
          "COMM = " + comm() + "\nEXECUTE = " + execute() + "\nSTARTD_LOG = " + log() +
              "\nADMIN_FILE = " + dir_ + "/Tarv_admin\nSTARTD_DEBUG = " + debugFlags + "\n" +
              "STARTER = " + (starter_.empty() ? dir_ + "/starter.sh" : starter_) +
              "\nRELEASEDIR = " + dir_ + "\n" +
              "STARTD_STREAM_PORT = " + std::to_string(streamPort()) + "\n" +
              "COLLECTOR_DGRAM_PORT = " + std::to_string(collectorPort()) + "\n" +
              "NEGOTIATOR_STREAM_PORT = " + std::to_string(negotiatorPort()) + "\n" +
              "RESOURCE_MGR_PORT = " + std::to_string(resmgrPort()) + "\n" +
              "SCHEDD_STREAM_PORT = " + std::to_string(scheddPort()) + "\n" +
              "CENTRAL_MANAGER_LIST = 127.0.0.1\nRESOURCE_MGR_LIST = 127.0.0.1\n" +
              "MACHINE_AUTHENTICATION_OFF = true\n" + extra);
}

void StartdSite::write(const std::string &name, const std::string &text) const {
    // The stream is a temporary, closed at the end of the statement, so the text is on file before
    // a following chmod or process start.
    std::ofstream(dir_ + "/" + name, std::ios::trunc) << text;
}

void StartdSite::writeScript(const std::string &name, const std::string &text) const {
    std::ofstream(scripts() + "/" + name, std::ios::trunc) << text;
}

std::string StartdSite::unixPath() const {
    return StarterSockets::startdPath(comm().c_str()).c_str();
}

std::vector<string> StartdSite::daemonEnv(const std::string &path) const {
    // The events entry must stay the same text that endStarters compares with, or leftover
    // starters would not be recognised. path is a complete "PATH=..." entry, not just its value.
    std::vector<string> env{("TARV_CONFIG=" + dir_ + "/Tarv.cfg").c_str(),
                            ("TARV_LOG_DUMP_DIR=" + dir_).c_str(),
                            ("TARV_STARTER_STANDIN_EVENTS=" + starterEvents()).c_str(),
                            ("TARV_STARTER_STANDIN_MODE=" + starterMode).c_str(),
                            ("TARV_STARTER_STANDIN_SCRIPTS=" + scripts()).c_str(),
                            ("TARV_STARTER_STANDIN_EXECUTE=" + execute()).c_str()};
    if (!path.empty()) env.push_back(path.c_str());
    return env;
}

std::unique_ptr<SiteProgram> StartdSite::start(const char *path, const std::vector<string> &argv,
                                               const std::vector<string> &env) const {
    return std::make_unique<SiteProgram>(path, argv, env);
}

std::unique_ptr<SiteProgram> StartdSite::start(const char *path) const {
    return start(path, {"Tarv_startd", "-f", "-c", comm().c_str()}, daemonEnv());
}

std::unique_ptr<SiteProgram> StartdSite::startCentralManager(const char *cmStandin) const {
    // The arguments are positional: address, negotiator port, collector port, events file.
    return std::make_unique<SiteProgram>(
        cmStandin, std::vector<string>{"cm_standin", "127.0.0.1",
                                       std::to_string(negotiatorPort()).c_str(),
                                       std::to_string(collectorPort()).c_str(), cmEvents().c_str()});
}

std::unique_ptr<SiteProgram> StartdSite::startResourceManager(const char *rmStandin) const {
    return std::make_unique<SiteProgram>(
        rmStandin, std::vector<string>{"rm_standin", "127.0.0.1",
                                       std::to_string(resmgrPort()).c_str(), rmEvents().c_str()});
}
}  // namespace standin
