#include "testing/MasterClusterSite.h"

#include <sys/stat.h>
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
    made_ = chmod(dir.c_str(), 0755) == 0 && run("cp '" + sampleConfig + "'/* '" + dir + "'") &&
            run("mkdir -p '" + dir + "/bin' '" + dir + "/run/log' '" + dir + "/run/spool' '" + dir +
                "/run/execute' '" + dir + "/run/comm' '" + dir + "/run/savelogs'") &&
            chmod((dir + "/run/comm").c_str(), 0777) == 0;
    for (const auto &[name, path] : programs)
        made_ = made_ && symlink(path.c_str(), (dir + "/bin/" + name).c_str()) == 0;
    std::ofstream(dir + "/mail.sh") << "#!/bin/sh\ncat >> '" << dir << "/mail.out'\n";
    made_ = made_ && chmod((dir + "/mail.sh").c_str(), 0755) == 0;

    overrides.emplace("TARV_ADMIN", "root");
    overrides.emplace("MACHINE_AUTHENTICATION_OFF", "true");
    overrides.emplace("MAIL_PROGRAM", dir + "/mail.sh");
    const char *portKeywords[] = {"MASTER_STREAM_PORT", "MASTER_DGRAM_PORT",   "STARTD_STREAM_PORT",
                                  "STARTD_DGRAM_PORT",  "SCHEDD_STREAM_PORT",  "SCHEDD_STATUS_PORT",
                                  "RESOURCE_MGR_PORT",  "NEGOTIATOR_STREAM_PORT",
                                  "COLLECTOR_DGRAM_PORT"};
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
        if (!overrides.count(keyword)) text += line + "\n";
    }
    for (const auto &[keyword, value] : overrides) text += keyword + " = " + value + "\n";
    std::ofstream(dir + "/Tarv_config", std::ios::trunc) << text;
}

MasterClusterSite::~MasterClusterSite() {
    if (!dir.empty()) run("rm -rf '" + dir + "'");
}

int MasterClusterSite::pidOf(const std::string &daemon) const {
    int pid = -1;
    const std::string mark = daemon + " started, pid = ";
    for (const std::string &l : linesOf(log("MasterLog"))) {
        size_t at = l.find(mark);
        if (at != std::string::npos) pid = std::atoi(l.c_str() + at + mark.size());
    }
    return pid;
}

int MasterClusterSite::startMaster(const char *arg) const {
    pid_t caller = fork();
    if (caller != 0) return caller;
    setenv("TARV_CONFIG", (dir + "/Tarv.cfg").c_str(), 1);
    setenv("TARV_LOG_DUMP_DIR", dir.c_str(), 1);
    setenv("TARV_DAEMON_STANDIN_EVENTS", (dir + "/events").c_str(), 1);
    setenv("TARV_DAEMON_STANDIN_DIR", dir.c_str(), 1);
    const std::string master = dir + "/bin/Tarv_master";
    execl(master.c_str(), "Tarv_master", "-q", arg, nullptr);
    _exit(127);
}

}  // namespace standin
