// A scratch site for a real execution daemon: a directory with the
// daemon's configuration (the communication and execute directories, the
// log, loopback ports, the starter program and RELEASEDIR), the manager
// addresses on loopback, and the daemon process started on it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testing/ReservedPort.h"
#include "testing/SubmitStandinSite.h"

namespace standin {
class StartdSite {
  public:
    explicit StartdSite(const std::string &prefix = "startd-site");
    ~StartdSite();
    StartdSite(const StartdSite &) = delete;
    StartdSite &operator=(const StartdSite &) = delete;

    // Writes the configuration: the site's own lines, then extra (a later
    // line of a keyword wins). machineLines go into the machine stanza of
    // this host (no prestarted starters unless they name a number);
    // withMachine false leaves this host out of the administration file.
    void configure(const std::string &extra = "", const std::string &machineLines = "",
                   bool withMachine = true);
    void write(const std::string &name, const std::string &text) const;
    bool ready() const { return ready_; }
    const std::string &dir() const { return dir_; }
    std::string comm() const { return dir_ + "/comm"; }
    std::string execute() const { return dir_ + "/execute"; }
    std::string log() const { return dir_ + "/StartdLog"; }
    std::string cmEvents() const { return dir_ + "/cm-events"; }
    std::string rmEvents() const { return dir_ + "/rm-events"; }
    // The daemon's Unix stream socket, inside the private directory.
    std::string unixPath() const;
    int streamPort() const { return ports_[0].port(); }
    int collectorPort() const { return ports_[1].port(); }
    int negotiatorPort() const { return ports_[2].port(); }
    int resmgrPort() const { return ports_[3].port(); }
    // The job-queue daemon's stream port the daemon sends step status to.
    int scheddPort() const { return ports_[4].port(); }
    // The starter stand-in's per-step scripts: scripts()/<step id> for the
    // starter of a step, scripts()/<step id>.r for a recovery starter.
    std::string scripts() const { return dir_ + "/scripts"; }
    void writeScript(const std::string &name, const std::string &text) const;

    // The daemon's environment; path is its PATH entry (none when empty).
    // The starter stand-in records into starterEvents() and behaves by
    // starterMode ("exit", "wait", "ignore").
    std::vector<string> daemonEnv(const std::string &path = "PATH=/usr/bin:/bin") const;
    std::string starterEvents() const { return dir_ + "/starter-events"; }
    // Makes the starter stand-in at path the site's STARTER.
    void useStarter(const std::string &path) { starter_ = path; }
    std::string starterMode = "exit";
    // The daemon's STARTD_DEBUG, written by configure.
    std::string debugFlags = "0x120088";
    // The daemon at path with these arguments (argv[0] first) and env.
    std::unique_ptr<SiteProgram> start(const char *path, const std::vector<string> &argv,
                                       const std::vector<string> &env) const;
    // The daemon as the master starts it: -f -c COMM.
    std::unique_ptr<SiteProgram> start(const char *path) const;
    // The central-manager and resource-manager stand-ins on the site's
    // ports; each records what it receives in its events file.
    std::unique_ptr<SiteProgram> startCentralManager(const char *cmStandin) const;
    std::unique_ptr<SiteProgram> startResourceManager(const char *rmStandin) const;

  private:
    std::string dir_;
    std::string starter_;
    bool ready_ = false;
    ReservedPort ports_[5];
};
}  // namespace standin
