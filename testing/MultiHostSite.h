// A cluster of several hosts on this machine: each host a HostNamespace on
// a bridge of a network namespace of its own, with an address of a private
// /24 that exists only in those namespaces, its own host name and a hosts
// file naming every host (the only way names resolve in the cluster). Each
// host has its own copy of the sample configuration (config/) with the
// programs in its bin/, its own spool, execute, log and COMM directories
// and its own machine material. Host 1 is the central manager, the
// resource manager and the job-queue daemon's machine; the others run
// execution daemons. Each host's Tarv_master starts the daemons its
// configuration gives it. Everything ends with the object: the processes of
// every host, the namespaces and the directory.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/HostNamespace.h"

namespace standin {

struct MultiHostShape {
    int hosts = 3;
    // bin/ name -> the program it runs (Tarv_master, Tarv_schedd, ...,
    // Tarv_negotiator).
    std::map<std::string, std::string> programs;
    // Keywords of every host's Tarv_config set anew.
    std::map<std::string, std::string> overrides;
    // Machine authentication (each host's own key and certificate, every
    // host's certificate authorized on every host).
    bool authenticate = true;
    int maxStarters = 2;
    // When set, every host is of this region, and adminLines (the
    // region's stanza, say) end the administration file.
    std::string region;
    std::string adminLines;
};

class MultiHostSite {
  public:
    MultiHostSite(const std::string &sampleConfig, const MultiHostShape &shape);
    ~MultiHostSite();
    MultiHostSite(const MultiHostSite &) = delete;
    MultiHostSite &operator=(const MultiHostSite &) = delete;

    bool made() const { return made_; }
    // The namespaces could not be made on this machine (no privilege for
    // them): the site cannot run here, and why() says why.
    bool namespacesRefused() const { return refused_; }
    const std::string &why() const { return why_; }

    // Hosts are numbered from 1.
    std::string hostName(int host) const { return "host" + std::to_string(host); }
    std::string address(int host) const;
    std::string hostDir(int host) const { return dir + "/" + hostName(host); }
    std::string log(int host, const std::string &name) const {
        return hostDir(host) + "/run/log/" + name;
    }
    const HostNamespace &hostNamespace(int host) const { return *hosts_[host - 1]; }

    // Starts each host's master (Tarv_master -q) and waits until each has
    // released its caller; false when one did not start.
    bool startMasters();
    // The pid of a host's running master, or -1.
    pid_t masterOf(int host) const;
    // SIGTERM to a host's master; its exit status once it ended (bounded),
    // or -1.
    int stopMaster(int host);

    // Sets the host's port on the bridge down (the host is cut off from
    // every other host, its own interface and processes untouched) or up
    // again; whether it was set.
    bool setLink(int host, bool up);

    // The pid of the process of that name (its comm) running on a host,
    // or -1.
    pid_t processOn(int host, const std::string &name) const;
    // Runs a program inside a host as root with the host's configuration
    // (TARV_CONFIG); its exit status (bounded wait), or -1.
    int runOn(int host, const std::vector<std::string> &argv) const;

    // The next line of the negotiator's placement: the machines of the next
    // job that arrives.
    void placeNextJob(const std::vector<std::string> &machines) const;

    // Runs the submit stand-in on host 1 as user: its options, host 1's
    // job socket, then the rest of its arguments. The lines it printed,
    // and its exit status in *status.
    std::vector<std::string> submitAs(const std::string &submit, const std::string &user,
                                      const std::vector<std::string> &options,
                                      const std::vector<std::string> &rest, int *status) const;

    std::string dir;
    // Set, the directory (each host's logs in hostN/run/log) outlives this
    // object.
    bool keep = false;

  private:
    bool makeNetwork();
    bool makeHost(int host, const std::string &sampleConfig, const MultiHostShape &shape);
    bool makeMaterial(const MultiHostShape &shape);
    // Kills every process left on a host (its network namespace's).
    void endProcesses(int host);

    bool made_ = false;
    bool refused_ = false;
    std::string why_;
    int subnet_ = 0;  // 10.<subnet / 256>.<subnet % 256>.0/24
    std::unique_ptr<HostNamespace> bridge_;
    std::vector<std::unique_ptr<HostNamespace>> hosts_;
};

}  // namespace standin
