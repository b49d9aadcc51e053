// One host of a multi-host test site: a holder process with a network, a
// host-name (UTS), an IPC and a mount namespace of its own, the host's name
// set and a hosts file bind-mounted over /etc/hosts in its mount namespace.
// Programs run on the host by entering the holder's namespaces. The
// namespaces belong to no name in the file system: they end with the last
// process in them, so nothing of a host outlives a test that was killed
// (the holder dies with the test process).
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace standin {

class HostNamespace {
  public:
    using Environment = std::vector<std::pair<std::string, std::string>>;

    // hostsFile empty: the host sees this machine's /etc/hosts.
    HostNamespace(const std::string &hostName, const std::string &hostsFile);
    // Kills the holder; processes still running in the host are the
    // caller's to end first.
    ~HostNamespace();
    HostNamespace(const HostNamespace &) = delete;
    HostNamespace &operator=(const HostNamespace &) = delete;

    bool made() const { return holder_ > 0; }
    // Why the host could not be made (empty when it was).
    const std::string &why() const { return why_; }
    pid_t holder() const { return holder_; }
    const std::string &name() const { return name_; }

    struct Launch {
        Environment env;     // added to this process's environment
        int stdoutFd = -1;   // the child's standard output, when given
        uid_t uid = 0;       // the child's user and group (root: unchanged)
        gid_t gid = 0;
    };
    // Forks a child that enters the host and runs argv as launch says. The
    // child's pid, or -1.
    pid_t spawn(const std::vector<std::string> &argv, const Launch &launch) const;
    pid_t spawn(const std::vector<std::string> &argv) const { return spawn(argv, Launch()); }
    // Runs argv on the host and waits for it: its exit status, or -1.
    int run(const std::vector<std::string> &argv) const;

  private:
    std::string name_;
    std::string why_;
    pid_t holder_ = -1;
};

}  // namespace standin
