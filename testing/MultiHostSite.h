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
//
// Given clusters, the site is a multicluster instead: the hosts of each
// cluster share a configuration of their own (its machine stanzas, and a
// cluster stanza for every listed cluster of the site, this one's local),
// the cluster's first host runs its central manager and resource manager,
// its job-queue daemons accept the other clusters' jobs and send to them,
// and each host has its own mail sink. Machine authentication spans the
// site: every host's certificate is authorized on every host.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/HostNamespace.h"

namespace standin {

struct ClusterShape {
    std::string name;
    std::vector<std::string> hosts;  // host names; the first is the manager
    // Every host runs a job-queue daemon (else the first only); every host
    // but the first runs an execution daemon (a cluster of one: it too).
    bool scheddOnEveryHost = true;
    // Unlisted: the other clusters' configurations do not name this one, so
    // its hosts prove their names but belong to no cluster those know.
    bool listed = true;
    // Its hosts run no master (startMasters leaves them out).
    bool daemons = true;
};

struct MultiHostShape {
    int hosts = 3;  // hosts host1..hostN of one cluster, when no clusters
    std::vector<ClusterShape> clusters;
    // bin/ name -> the program it runs (Tarv_master, Tarv_schedd, ...,
    // Tarv_negotiator).
    std::map<std::string, std::string> programs;
    // Keywords of every host's Tarv_config set anew.
    std::map<std::string, std::string> overrides;
    // Machine authentication (each host's own key and certificate, every
    // host's certificate authorized on every host).
    bool authenticate = true;
    int maxStarters = 2;
    // Lines of a host's machine stanza beyond the site's own (by host
    // number), and stanzas added to every administration file.
    std::function<std::string(int)> machineLines;
    std::string stanzas;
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

    // Hosts are numbered from 1 (in cluster order in a multicluster).
    std::string hostName(int host) const { return names_.at(host - 1); }
    // The number of the host of that name, or 0.
    int hostNumber(const std::string &name) const;
    int hostCount() const { return static_cast<int>(names_.size()); }
    // The cluster a host belongs to (empty outside a multicluster).
    std::string clusterOf(int host) const;
    // The file the host's mail program appends each mail to.
    std::string mail(int host) const;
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
    // The same, answering what it printed on its standard output (its exit
    // status in *status).
    std::string outputOn(int host, const std::vector<std::string> &argv, int *status) const;

    // The next line of the negotiator's placement (of the cluster of the
    // first machine): the machines of the next job that arrives.
    void placeNextJob(const std::vector<std::string> &machines) const;

    // Runs the submit stand-in on a host (host 1 unless given) as user: its
    // options, that host's job socket, then the rest of its arguments. The
    // lines it printed, and its exit status in *status.
    std::vector<std::string> submitAs(const std::string &submit, const std::string &user,
                                      const std::vector<std::string> &options,
                                      const std::vector<std::string> &rest, int *status,
                                      int host = 1) const;

    std::string dir;
    // Set, the directory (each host's logs in hostN/run/log) outlives this
    // object.
    bool keep = false;

  private:
    bool makeNetwork();
    bool makeHost(int host, const std::string &sampleConfig, const MultiHostShape &shape);
    // The host's machine and cluster stanzas.
    std::string stanzasOf(int host, const MultiHostShape &shape) const;
    bool makeMaterial();
    std::string placementOf(int host) const;
    // Kills every process left on a host (its network namespace's).
    void endProcesses(int host);

    bool made_ = false;
    bool refused_ = false;
    std::string why_;
    int subnet_ = 0;  // 10.<subnet / 256>.<subnet % 256>.0/24
    std::vector<std::string> names_;
    std::vector<int> clusterOf_;  // per host: its index in clusters_, or -1
    std::vector<ClusterShape> clusters_;
    std::unique_ptr<HostNamespace> bridge_;
    std::vector<std::unique_ptr<HostNamespace>> hosts_;
};

}  // namespace standin
