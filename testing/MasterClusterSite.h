// A one-machine cluster for the master: a copy of the sample configuration
// (config/) in a scratch directory, the programs linked into its bin/,
// reserved ports, the administrator root and a mail sink (mail.out). The
// execute directory takes every user's steps (mode 1777), and the
// directory stdio/ their standard output and error.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "testing/ReservedPort.h"

namespace standin {

class MasterClusterSite {
  public:
    // programs: bin/ name -> the program it runs (Tarv_master, Tarv_schedd,
    // ..., Tarv_negotiator); overrides: keywords of Tarv_config set anew.
    MasterClusterSite(const std::string &sampleConfig,
                      const std::map<std::string, std::string> &programs,
                      std::map<std::string, std::string> overrides = {});
    ~MasterClusterSite();
    MasterClusterSite(const MasterClusterSite &) = delete;
    MasterClusterSite &operator=(const MasterClusterSite &) = delete;

    bool made() const { return made_; }
    std::string log(const std::string &name) const { return dir + "/run/log/" + name; }
    // The pid of the last start of a daemon, from the master's log (-1).
    int pidOf(const std::string &daemon) const;
    // Forks and runs bin/Tarv_master with args on this site (the daemon
    // stand-in's events go to "events"); the caller's pid.
    int startMaster(const char *arg = nullptr) const;
    // Sets max_starters of the machines (the administration file's
    // default machine stanza).
    bool setMaxStarters(int n);
    // Runs the submit stand-in (submit_standin) as user: its options, the
    // site's job socket, then the rest of its arguments (owner, jobs ...).
    // The lines it printed, and its exit status in *status.
    std::vector<std::string> submitAs(const std::string &submit, const std::string &user,
                                      const std::vector<std::string> &options,
                                      const std::vector<std::string> &rest, int *status) const;

    std::string dir;
    // Set, the directory (logs in run/log) outlives this object.
    bool keep = false;

  private:
    bool made_ = false;
    ReservedPort ports_[9];
};

}  // namespace standin
