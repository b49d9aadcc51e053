/*
 * Builds a small cluster out of network namespaces: configuration files first, then a namespace
 * for the bridges, one per host, and last the links that join them. The constructor returns at the
 * first failure with the reason in why_, and made_ becomes true only when the network is complete.
 * Programs are then started inside a host's namespace with TARV_CONFIG naming their configuration.
 * Their pids are kept in started_, so that the destructor can end them before it drops the
 * namespaces and the directory.
 */
#include "testing/RegionSite.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace standin {
namespace {
bool shell(const std::string &command) { return system(command.c_str()) == 0; }

// Tries the usual places by full path and leaves the bare name when none of them is executable.
std::string ipProgram() {
    for (const char *path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(path, X_OK) == 0) return path;
    return "ip";
}
}  // namespace

// The subnet is the third number and the host the last: host 3 on subnet 2 is 10.81.2.3.
std::string RegionSite::address(int host, int subnet) const {
    return "10.81." + std::to_string(subnet) + "." + std::to_string(host);
}

RegionSite::RegionSite(int hosts) {
    char pattern[] = "/tmp/region-site-XXXXXX";
    if (!mkdtemp(pattern)) {
        why_ = std::string("mkdtemp: ") + strerror(errno);
        return;
    }
    dir = pattern;
    // Each message is appended to mail.out from standard input and followed by a line "====", so a
    // test can tell messages apart.
    std::ofstream(dir + "/mail.sh") << "#!/bin/sh\ncat >> '" << dir << "/mail.out'\necho ==== >> '"
                                    << dir << "/mail.out'\n";
    std::ofstream hostsFile(dir + "/hosts");
    hostsFile << "127.0.0.1 localhost\n";
    // Names resolve to subnet 1 only; the addresses on subnet 2 appear just in the adapter
    // stanzas.
    for (int i = 1; i <= hosts; ++i) hostsFile << address(i, 1) << " " << hostName(i) << "\n";
    // Closed here so that the whole file is on disk before the host namespaces are given its path.
    hostsFile.close();
    std::ofstream(dir + "/Tarv.cfg") << "TarvConfig = " << dir << "/Tarv_config\n";
    std::ofstream(dir + "/Tarv_config")
        << "SPOOL = " << dir << "/spool\nCOMM = " << dir << "/comm\nADMIN_FILE = " << dir
        << "/Tarv_admin\nREGION_MGR_LOG = " << dir << "/RegLog\nREGION_MGR_DEBUG = 0x20000120000\n"
        << "CENTRAL_MANAGER_LIST = host1\nRESOURCE_MGR_LIST = host1\nMACHINE_UPDATE_INTERVAL = 5\n"
        << "TARV_ADMIN = root\nMAIL_PROGRAM = /bin/sh " << dir << "/mail.sh\n"
        << "MACHINE_AUTHENTICATION_OFF = true\n";
    // Host 1's adapters have the fixed names a1 and a2; those of the other hosts are written in
    // the loop below, under names made from the host's.
    std::string admin =
        "a1: type = adapter\n    interface_name = eth0\n    interface_address = " + address(1, 1) +
        "\n    interface_netmask = 255.255.255.0\n"
        "a2: type = adapter\n    interface_name = eth1\n    interface_address = " + address(1, 2) +
        "\n    interface_netmask = 255.255.255.0\n"
        "r1: type = region\n    region_mgr_list = host1\n    heartbeat_interval = 1\n"
        "    heartbeat_retries = 2\n    heartbeat_port = " + std::to_string(kHeartbeatPort) + "\n";
    for (int i = 1; i <= hosts; ++i) {
        admin += hostName(i) + ": type = machine\n    address = " + address(i, 1) + "\n    region = r1\n";
        admin += std::string("    schedd_runs_here = false\n    startd_runs_here = ") +
                 (i == 1 ? "false\n    adapter_stanzas = a1 a2\n"
                         : "true\n    prestarted_starters = 0\n    adapter_stanzas = " +
                               hostName(i) + "e0 " + hostName(i) + "e1\n");
        // Host 1 already has its two stanzas, so only the others get theirs here. Subnets count
        // from 1 and interfaces from 0: host 2 on subnet 2 gives stanza host2e1, interface eth1
        // and address 10.81.2.2.
        if (i == 1) continue;
        for (int subnet : {1, 2})
            admin += hostName(i) + "e" + std::to_string(subnet - 1) +
                     ": type = adapter\n    interface_name = eth" + std::to_string(subnet - 1) +
                     "\n    interface_address = " + address(i, subnet) +
                     "\n    interface_netmask = 255.255.255.0\n";
    }
    std::ofstream(dir + "/Tarv_admin") << admin;
    // mkdtemp makes the directory for its owner alone; 0755 lets processes of other users read the
    // configuration.
    if (!shell("mkdir -p '" + dir + "/spool' '" + dir + "/comm'") || chmod(dir.c_str(), 0755) != 0) {
        why_ = "cannot write the site's files";
        return;
    }
    // The bridges get a namespace to themselves, with no hosts file. A failure here or at a host
    // below sets refused_, which tells a machine that cannot make namespaces from a site that
    // failed in some other way.
    bridge_ = std::make_unique<HostNamespace>("bridge", "");
    if (!bridge_->made()) {
        refused_ = true;
        why_ = "no network namespace can be made here: " + bridge_->why();
        return;
    }
    for (int i = 1; i <= hosts; ++i) {
        hosts_.push_back(std::make_unique<HostNamespace>(hostName(i), dir + "/hosts"));
        if (!hosts_.back()->made()) {
            refused_ = true;
            why_ = "host " + hostName(i) + " cannot be made: " + hosts_.back()->why();
            return;
        }
    }
    made_ = makeNetwork();
}

RegionSite::~RegionSite() {
    // A copy, because kill() erases from started_ and would upset a loop over it.
    const std::vector<pid_t> running = started_;
    for (pid_t pid : running) kill(pid);
    // The processes are gone by now; the hosts go before the namespace that holds their bridges.
    hosts_.clear();
    bridge_.reset();
    // Setting TARVEX_KEEP_SITE, even to an empty value, keeps the directory with its logs. dir is
    // empty when mkdtemp failed, and then there is nothing to remove.
    if (!dir.empty() && !getenv("TARVEX_KEEP_SITE")) shell("rm -rf '" + dir + "'");
}

bool RegionSite::makeNetwork() {
    const std::string ip = ipProgram();
    auto fail = [this](const std::string &what) {
        why_ = "the site's network: " + what + " failed";
        return false;
    };
    // For each subnet the bridge must exist and be up before ports are attached to it. The first
    // command that fails ends the work, and fail() records which part it was.
    for (int subnet : {1, 2}) {
        const std::string br = "br" + std::to_string(subnet);
        if (bridge_->run({ip, "link", "add", "name", br, "type", "bridge"}) != 0 ||
            bridge_->run({ip, "link", "set", br, "up"}) != 0)
            return fail("bridge " + br);
        for (size_t i = 0; i < hosts_.size(); ++i) {
            // hosts_ is indexed from 0, while host numbers and addresses start at 1.
            const int host = static_cast<int>(i) + 1;
            const std::string port = "p" + std::to_string(subnet) + "h" + std::to_string(host);
            const std::string eth = "eth" + std::to_string(subnet - 1);
            const HostNamespace &h = *hosts_[i];
            // Makes a veth pair with one end here and the other directly in the host's namespace,
            // found by the holder's pid. For host 3 on subnet 2, p2h3 joins br2 and eth1 appears
            // in host 3.
            if (bridge_->run({ip, "link", "add", "name", port, "type", "veth", "peer", "name", eth,
                              "netns", std::to_string(h.holder())}) != 0 ||
                bridge_->run({ip, "link", "set", port, "master", br}) != 0 ||
                bridge_->run({ip, "link", "set", port, "up"}) != 0)
                return fail("the bridge's port for " + h.name());
            // This runs inside the host and needs the pair made above, since eth does not exist
            // there before. The /24 makes the subnet's other hosts directly reachable.
            if (h.run({ip, "link", "set", "lo", "up"}) != 0 ||
                h.run({ip, "address", "add", address(host, subnet) + "/24", "dev", eth}) != 0 ||
                h.run({ip, "link", "set", eth, "up"}) != 0)
                return fail("the interface " + eth + " of " + h.name());
        }
    }
    return true;
}

// host counts from 1 and must be one of the hosts made, as the index is not checked. A pid that is
// not positive is returned but not recorded.
pid_t RegionSite::start(int host, const std::vector<std::string> &argv) {
    HostNamespace::Launch launch;
    launch.env = {{"TARV_CONFIG", dir + "/Tarv.cfg"}};
    pid_t pid = hosts_[host - 1]->spawn(argv, launch);
    if (pid > 0) started_.push_back(pid);
    return pid;
}

pid_t RegionSite::startStartd(int host, const std::string &path) {
    const std::string h = dir + "/" + hostName(host);
    if (!shell("mkdir -p '" + h + "/comm' '" + h + "/execute'")) return -1;
    // The shared lines, with the host's own communication directory.
    std::ifstream shared(dir + "/Tarv_config");
    // Truncated, so starting the daemon again on the same host writes its configuration anew.
    std::ofstream own(h + "/Tarv_config", std::ios::trunc);
    // Only a line that begins with "COMM " is left out, the space being part of the match; the
    // host's own COMM line follows below.
    for (std::string line; std::getline(shared, line);)
        if (line.rfind("COMM ", 0) != 0) own << line << "\n";
    own << "COMM = " << h << "/comm\nEXECUTE = " << h << "/execute\nSTARTD_LOG = " << startdLog(host)
        << "\nSTARTD_DEBUG = 0x120000\nSTARTER = /bin/true\nRELEASEDIR = " << h
        << "\nSTARTD_STREAM_PORT = " << kStartdPort << "\nPOLLING_FREQUENCY = 3600\n";
    // The daemon reads this file as soon as it starts, so it must be flushed before the spawn.
    own.close();
    std::ofstream(h + "/Tarv.cfg") << "TarvConfig = " << h << "/Tarv_config\n";
    HostNamespace::Launch launch;
    launch.env = {{"TARV_CONFIG", h + "/Tarv.cfg"}};
    pid_t pid = hosts_[host - 1]->spawn({path, "-f", "-c", h + "/comm"}, launch);
    if (pid > 0) started_.push_back(pid);
    return pid;
}

bool RegionSite::setLink(int host, const std::string &interface, bool up) const {
    return hosts_[host - 1]->run({ipProgram(), "link", "set", interface, up ? "up" : "down"}) == 0;
}

// A pid that is not in started_ is ignored. A second call for the same process therefore does
// nothing, and cannot hit a new process that was given the same number.
void RegionSite::kill(pid_t pid) {
    auto it = std::find(started_.begin(), started_.end(), pid);
    if (it == started_.end()) return;
    started_.erase(it);
    ::kill(pid, SIGKILL);
    // Waits until the process has really ended and leaves no zombie behind.
    waitpid(pid, nullptr, 0);
}
}  // namespace standin
