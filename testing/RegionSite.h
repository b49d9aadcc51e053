// A region of several hosts on this machine for the region manager's
// tests: each host a HostNamespace with two interfaces, eth0 on subnet
// 10.81.1.0/24 and eth1 on 10.81.2.0/24 (host i is .i on both), each
// subnet a bridge of a network namespace of its own. Host 1 manages region
// r1 (its two interfaces are its own adapters); the others are r1's
// execution machines, their interfaces their adapter stanzas. All hosts
// read one configuration in the site's directory, but for a real
// execution daemon, which reads it with its own directories and log
// added; mail goes to the file "mail.out". Everything ends with the
// object.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/HostNamespace.h"

namespace standin {

class RegionSite {
  public:
    static constexpr int kHeartbeatPort = 9681;
    static constexpr int kRegionManagerPort = 9680;
    static constexpr int kStartdPort = 9611;

    explicit RegionSite(int hosts);
    ~RegionSite();
    RegionSite(const RegionSite &) = delete;
    RegionSite &operator=(const RegionSite &) = delete;

    bool made() const { return made_; }
    // No network namespace can be made here.
    bool refused() const { return refused_; }
    const std::string &why() const { return why_; }

    std::string hostName(int host) const { return "host" + std::to_string(host); }
    // The host's address on subnet 1 or 2.
    std::string address(int host, int subnet) const;
    const HostNamespace &host(int i) const { return *hosts_[i - 1]; }
    std::string log() const { return dir + "/RegLog"; }
    std::string mail() const { return dir + "/mail.out"; }
    std::string events(int host) const { return dir + "/events." + std::to_string(host); }

    // Starts a program on a host with the site's configuration; its pid.
    pid_t start(int host, const std::vector<std::string> &argv);
    // Starts the execution daemon at path on a host (-f -c with the host's
    // own directories); its pid, or -1.
    pid_t startStartd(int host, const std::string &path);
    std::string startdLog(int host) const { return dir + "/StartdLog." + std::to_string(host); }
    // Sets a host's interface (eth0 or eth1) down or up; true when done.
    bool setLink(int host, const std::string &interface, bool up) const;
    // SIGKILL to a process started here, and its reaping.
    void kill(pid_t pid);

    std::string dir;

  private:
    bool makeNetwork();

    bool made_ = false;
    bool refused_ = false;
    std::string why_;
    std::unique_ptr<HostNamespace> bridge_;
    std::vector<std::unique_ptr<HostNamespace>> hosts_;
    std::vector<pid_t> started_;
};

}  // namespace standin
