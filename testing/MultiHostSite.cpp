/*
 * Builds a cluster out of network namespaces, runs the daemon programs in it and tears it down
 * again. The constructor works in a fixed order: site files, bridge namespace, host namespaces,
 * links, each host's directories and configuration, then the certificates; a step that fails
 * leaves made_ false and the reason in why_. Running daemons are not recorded but found again
 * through /proc by comparing network namespaces, and masters are stopped and leftovers killed on
 * that basis. startMasters has to come before masterOf can find a master, because it makes this
 * process the one that orphaned masters are handed to.
 */
#include "testing/MultiHostSite.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "runtime/security/MachineMaterial.h"

namespace standin {
namespace {
// With steps of 20 ms this bounds a wait to 1500 polls.
constexpr long kWaitMs = 30000;
constexpr long kStepMs = 20;
// Part of the subnet number, so that two sites made by one process differ even though they share a
// pid.
std::atomic<int> sitesMade{0};

// True only for exit status 0. Callers put paths between single quotes, so a path must not contain
// one.
bool shell(const std::string &command) { return system(command.c_str()) == 0; }

std::string ipProgram() {
    for (const char *path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(path, X_OK) == 0) return path;
    return "ip";
}

// readlink writes no terminator, so the string is built from the returned length. A failure, such
// as a process that has just ended, gives an empty string.
std::string readLink(const std::string &path) {
    char target[256];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, n) : std::string();
}

std::string firstLine(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

pid_t parentOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    // Offset 5 skips "PPid:" and atoi skips the white space after it, so "PPid:\t42" gives 42. A
    // process that is gone has no such line and gives -1.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("PPid:", 0) == 0) return std::atoi(line.c_str() + 5);
    return -1;
}

// The pids of the processes whose network namespace is the host's (the
// holder's own left out).
std::vector<pid_t> processesOn(const HostNamespace &host) {
    std::vector<pid_t> pids;
    const std::string holder = std::to_string(host.holder());
    // The link's text holds the namespace's inode number, so two processes with equal texts share
    // a namespace.
    const std::string ns = readLink("/proc/" + holder + "/ns/net");
    DIR *proc = opendir("/proc");
    if (!proc || ns.empty()) {
        if (proc) closedir(proc);
        return pids;
    }
    while (dirent *e = readdir(proc)) {
        char *end = nullptr;
        const long pid = strtol(e->d_name, &end, 10);
        // Only names that are a positive number throughout are processes: "self" converts to 0 and
        // "12a" leaves *end on the 'a', so both are skipped.
        if (pid <= 0 || *end || e->d_name == holder) continue;
        // A process that ends during the scan gives an empty link, which cannot equal ns because
        // an empty ns has already returned above.
        if (readLink(std::string("/proc/") + e->d_name + "/ns/net") == ns)
            pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return pids;
}

// Waits (bounded) for a child; its exit status (128 + signal), or -1.
int waitForChild(pid_t pid, long ms = kWaitMs) {
    int status = 0;
    for (long waited = 0; waited < ms; waited += kStepMs) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        // A signal is told apart from an exit status as shells do it: death by SIGKILL (9) gives
        // 137.
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0) return -1;
        usleep(kStepMs * 1000);
    }
    // Time ran out: the child has been neither killed nor reaped and may still be running.
    return -1;
}

// Keyword lines of Tarv_config set anew (the rest kept as it stands).
void rewriteConfig(const std::string &path, const std::map<std::string, std::string> &values) {
    std::ifstream in(path);
    std::string text;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string keyword;
        words >> keyword;
        // The keyword is the line's first word, up to white space: "MAIL_PROGRAM = x" is dropped
        // when values has MAIL_PROGRAM, while "MAIL_PROGRAM=x" is one longer word and stays. Blank
        // lines give an empty keyword and stay as well.
        if (!values.count(keyword)) text += line + "\n";
    }
    for (const auto &[keyword, value] : values) text += keyword + " = " + value + "\n";
    // Truncating the file has to wait until here, when all the lines to keep are already in text.
    std::ofstream(path, std::ios::trunc) << text;
}

// The sample's administration file without its machine stanzas.
std::string withoutMachines(const std::string &path) {
    std::ifstream in(path);
    std::string text;
    // Carries the kind of the current stanza from its heading to the lines below. A heading is a
    // line with a colon that starts with neither a space nor '#'; indented lines and comments
    // share the fate of the heading above them.
    bool machine = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != ' ' && line[0] != '#' && line.find(':') != std::string::npos)
            machine = line.find("type = machine") != std::string::npos;
        if (!machine) text += line + "\n";
    }
    return text;
}
}  // namespace

MultiHostSite::MultiHostSite(const std::string &sampleConfig, const MultiHostShape &shape) {
    // A /24 of its own per site: parallel tests never share an address.
    subnet_ = (static_cast<int>(getpid()) * 16 + sitesMade++) % 65536;
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/multi-host-XXXXXX";
    if (!mkdtemp(pattern)) {
        why_ = std::string("mkdtemp: ") + strerror(errno);
        return;
    }
    dir = pattern;
    // mkdtemp makes the directory with mode 0700, which would keep out the ordinary users that
    // submitAs runs programs as. Mode 1777 lets any of them create files in stdio but remove only
    // their own.
    if (chmod(dir.c_str(), 0755) != 0 ||
        !shell("mkdir -m 1777 '" + dir + "/stdio'")) {
        why_ = "cannot make the site directory " + dir;
        return;
    }
    clusters_ = shape.clusters;
    // names_ and clusterOf_ grow in step, host n being index n - 1 in both. Without clusters the
    // index is -1 for every host; clusters of two hosts and one host give 0, 0, 1.
    if (clusters_.empty()) {
        for (int i = 1; i <= shape.hosts; ++i) {
            names_.push_back("host" + std::to_string(i));
            clusterOf_.push_back(-1);
        }
    }
    for (size_t c = 0; c < clusters_.size(); ++c)
        for (const std::string &name : clusters_[c].hosts) {
            names_.push_back(name);
            clusterOf_.push_back(static_cast<int>(c));
        }
    // In a multicluster each host has its own sink (MAIL_PROGRAM is the
    // cluster's keyword, so the program finds its host by the host name).
    std::ofstream(dir + "/mail.sh")
        << "#!/bin/sh\n"
        << (clusters_.empty() ? "cat >> '" + dir + "/mail.out'\n"
                              : "cat >> '" + dir + "/'\"$(uname -n)\"/mail.out\n");
    std::ofstream hosts(dir + "/hosts");
    hosts << "127.0.0.1 localhost\n";
    for (int i = 1; i <= hostCount(); ++i) hosts << address(i) << " " << hostName(i) << "\n";
    hosts.close();
    // Append mode creates a missing file without emptying one that another host of the same
    // cluster shares.
    for (int i = 1; i <= hostCount(); ++i) std::ofstream(placementOf(i), std::ios::app);
    // The stream is tested after close, so that a failure while flushing the last lines counts
    // too.
    if (chmod((dir + "/mail.sh").c_str(), 0755) != 0 || !hosts) {
        why_ = "cannot write the site's files";
        return;
    }
    bridge_ = std::make_unique<HostNamespace>("bridge", "");
    if (!bridge_->made()) {
        refused_ = true;
        why_ = "no network namespace can be made here: " + bridge_->why();
        return;
    }
    // Filled in host order, so hosts_[n - 1] is host n. When a host cannot be made, hosts_ may
    // stay shorter than names_, which is why several methods check against its size instead of
    // hostCount().
    for (int i = 1; i <= hostCount(); ++i) {
        hosts_.push_back(std::make_unique<HostNamespace>(hostName(i), dir + "/hosts"));
        if (!hosts_.back()->made()) {
            refused_ = true;
            why_ = "host " + hostName(i) + " cannot be made: " + hosts_.back()->why();
            return;
        }
    }
    if (!makeNetwork()) return;
    for (int i = 1; i <= hostCount(); ++i)
        if (!makeHost(i, sampleConfig, shape)) return;
    made_ = !shape.authenticate || makeMaterial();
}

// Has to cope with a constructor that stopped early: the loop follows hosts_, which may be short
// or empty, and dir is empty when mkdtemp failed.
MultiHostSite::~MultiHostSite() {
    // The execution hosts first, so that the job-queue daemon still hears
    // their ends; then whatever a master left running.
    for (int i = static_cast<int>(hosts_.size()); i >= 1; --i) {
        // The master first gets SIGTERM and a bounded time to end by itself; endProcesses then
        // uses SIGKILL on what is left in the namespace.
        if (masterOf(i) > 0) stopMaster(i);
        endProcesses(i);
    }
    hosts_.clear();
    bridge_.reset();
    // TARVEX_KEEP_SITE keeps the directory for a look after a failure.
    if (!dir.empty() && !keep && !getenv("TARVEX_KEEP_SITE")) shell("rm -rf '" + dir + "'");
}

int MultiHostSite::hostNumber(const std::string &name) const {
    for (size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == name) return static_cast<int>(i) + 1;
    return 0;
}

std::string MultiHostSite::clusterOf(int host) const {
    if (host < 1 || host > hostCount() || clusterOf_[host - 1] < 0) return std::string();
    return clusters_[clusterOf_[host - 1]].name;
}

// Has to agree with the two forms of mail.sh written by the constructor: one file for the site, or
// one in the directory named after the host.
std::string MultiHostSite::mail(int host) const {
    return clusters_.empty() ? dir + "/mail.out" : hostDir(host) + "/mail.out";
}

// Hosts of one cluster share a file: those of a cluster "a" use placement-a, and a site without
// clusters uses plain placement.
std::string MultiHostSite::placementOf(int host) const {
    const std::string cluster = clusterOf(host);
    return dir + "/placement" + (cluster.empty() ? "" : "-" + cluster);
}

// The subnet number is split over two octets: 16000 is 62 * 256 + 128, so host 2 gets 10.62.128.2.
// The host number is the last octet, so it must stay below 255.
std::string MultiHostSite::address(int host) const {
    return "10." + std::to_string(subnet_ / 256) + "." + std::to_string(subnet_ % 256) + "." +
           std::to_string(host);
}

bool MultiHostSite::makeNetwork() {
    const std::string ip = ipProgram();
    auto fail = [this](const std::string &what) {
        why_ = "the site's network: " + what + " failed";
        return false;
    };
    if (bridge_->run({ip, "link", "add", "name", "br0", "type", "bridge"}) != 0 ||
        bridge_->run({ip, "link", "set", "br0", "up"}) != 0)
        return fail("the bridge");
    for (size_t i = 0; i < hosts_.size(); ++i) {
        const int host = static_cast<int>(i) + 1;
        const std::string port = "port" + std::to_string(host);
        const HostNamespace &h = *hosts_[i];
        // Each host hangs on a veth pair: one end, say port3, stays in the bridge's namespace and
        // is the name setLink uses later; the other is created directly in the host's namespace,
        // picked by the holder's pid, and is called eth0 on every host.
        if (bridge_->run({ip, "link", "add", "name", port, "type", "veth", "peer", "name", "eth0",
                          "netns", std::to_string(h.holder())}) != 0 ||
            bridge_->run({ip, "link", "set", port, "master", "br0"}) != 0 ||
            bridge_->run({ip, "link", "set", port, "up"}) != 0)
            return fail("the bridge's port for " + h.name());
        // These run inside the host. The /24 makes every other host directly reachable over eth0,
        // so no route has to be added.
        if (h.run({ip, "link", "set", "lo", "up"}) != 0 ||
            h.run({ip, "address", "add", address(host) + "/24", "dev", "eth0"}) != 0 ||
            h.run({ip, "link", "set", "eth0", "up"}) != 0)
            return fail("the interface of " + h.name());
    }
    return true;
}

bool MultiHostSite::setLink(int host, bool up) {
    if (!bridge_ || host < 1 || host > static_cast<int>(hosts_.size())) return false;
    return bridge_->run({ipProgram(), "link", "set", "port" + std::to_string(host),
                         up ? "up" : "down"}) == 0;
}

bool MultiHostSite::makeHost(int host, const std::string &sampleConfig,
                             const MultiHostShape &shape) {
    const std::string h = hostDir(host);
    // The modes of comm and execute are set by chmod because the umask would cut down what mkdir
    // gives. The sticky bit on execute keeps users from removing each other's files.
    bool ok = shell("mkdir -p '" + h + "/bin' '" + h + "/run/log' '" + h + "/run/spool' '" + h +
                    "/run/execute' '" + h + "/run/comm' '" + h + "/run/savelogs'") &&
              shell("cp '" + sampleConfig + "'/* '" + h + "'") &&
              chmod((h + "/run/comm").c_str(), 0777) == 0 &&
              chmod((h + "/run/execute").c_str(), 01777) == 0;
    for (const auto &[name, path] : shape.programs)
        ok = ok && symlink(path.c_str(), (h + "/bin/" + name).c_str()) == 0;
    if (!ok) {
        why_ = "cannot make the directories of " + hostName(host);
        return false;
    }
    std::map<std::string, std::string> values = shape.overrides;
    const int c = clusterOf_[host - 1];
    const std::string manager = c < 0 ? hostName(1) : clusters_[c].hosts.front();
    // emplace leaves an existing key alone, so a keyword given in shape.overrides wins over the
    // site's own value here and below.
    values.emplace("TARV_ADMIN", "root");
    values.emplace("MAIL_PROGRAM", dir + "/mail.sh");
    values.emplace("CENTRAL_MANAGER_LIST", manager);
    values.emplace("RESOURCE_MGR_LIST", manager);
    values.emplace("MACHINE_AUTHENTICATION_OFF", shape.authenticate ? "false" : "true");
    values.emplace("CLUSTER_AUTH_KEY", h + "/auth/private/key.pem");
    values.emplace("CLUSTER_AUTH_CERT", h + "/auth/cert.pem");
    values.emplace("CLUSTER_AUTH_KEYS_DIR", h + "/auth/authorized");
    rewriteConfig(h + "/Tarv_config", values);

    // Replaces the copy that cp brought, which is why the text is read from the sample directory
    // and not from this file.
    std::ofstream out(h + "/Tarv_admin", std::ios::trunc);
    out << withoutMachines(sampleConfig + "/Tarv_admin") << stanzasOf(host, shape);
    out.close();
    if (!out) why_ = "cannot write the administration file of " + hostName(host);
    return static_cast<bool>(out);
}

// The host matters only through its cluster, so all hosts of one cluster get the same text.
std::string MultiHostSite::stanzasOf(int host, const MultiHostShape &shape) const {
    std::string admin = "\n# The site's hosts: the first holds the job queue, the others execute.\n";
    admin += "default: type = machine\n    max_starters = " + std::to_string(shape.maxStarters) +
             "\n";
    const int own = clusterOf_[host - 1];
    auto scheddOn = [this](int c, size_t at) {
        return at == 0 || clusters_[c].scheddOnEveryHost;
    };
    for (int i = 1; i <= hostCount(); ++i) {
        // Without clusters own is -1 for every host, so nothing is skipped and all of them are
        // listed.
        if (clusterOf_[i - 1] != own) continue;
        // Without clusters, three hosts give host1 the job queue alone and host2 and host3
        // execution alone.
        bool schedd = i == 1, startd = i != 1;
        if (own >= 0) {
            const std::vector<std::string> &members = clusters_[own].hosts;
            // The position within the cluster decides the roles, not the site-wide number: the
            // first host of a second cluster may be number 3 but has position 0. With
            // scheddOnEveryHost, a cluster of two gives its first host the job queue only and its
            // second both daemons; a cluster of one gives its host both.
            const size_t at = std::find(members.begin(), members.end(), hostName(i)) -
                              members.begin();
            schedd = scheddOn(own, at);
            startd = at != 0 || members.size() == 1;
        }
        admin += hostName(i) + ": type = machine\n    address = " + address(i) + "\n";
        admin += std::string("    schedd_runs_here = ") + (schedd ? "true" : "false") + "\n";
        admin += std::string("    startd_runs_here = ") + (startd ? "true" : "false") + "\n";
        if (!shape.region.empty()) admin += "    region = " + shape.region + "\n";
        if (shape.machineLines) admin += shape.machineLines(i);
    }
    admin += shape.stanzas;
    admin += shape.adminLines;
    if (own < 0) return admin;
    // This cluster's job-queue daemons both accept the other clusters' jobs
    // and send this cluster's to them.
    std::string here;
    for (size_t at = 0; at < clusters_[own].hosts.size(); ++at)
        if (scheddOn(own, at)) here += (here.empty() ? "" : " ") + clusters_[own].hosts[at];
    admin += "\n# The multicluster's clusters.\n";
    for (int c = 0; c < static_cast<int>(clusters_.size()); ++c) {
        // The own cluster is written even when it is unlisted, since listed only governs what the
        // other clusters' files say.
        if (c != own && !clusters_[c].listed) continue;
        admin += clusters_[c].name + ": type = cluster\n";
        if (c == own) {
            admin += "    local = true\n    inbound_schedd_hosts = " + here + "\n";
            continue;
        }
        // Take an own cluster with job queues on x1 and x2, and another of y1 and y2 with
        // scheddOnEveryHost off: the other's stanza gets inbound "y1" and outbound "x1 x2".
        std::string inbound;
        for (size_t at = 0; at < clusters_[c].hosts.size(); ++at)
            if (scheddOn(c, at)) inbound += (inbound.empty() ? "" : " ") + clusters_[c].hosts[at];
        admin += "    inbound_schedd_hosts = " + inbound + "\n";
        admin += "    outbound_schedd_hosts = " + here + "\n";
    }
    return admin;
}

bool MultiHostSite::makeMaterial() {
    std::vector<MachinePaths> paths;
    // All material is made before any is copied, because the second pass reads the certificate of
    // every host. Three hosts then take six copies, each host's own being left out.
    for (int i = 1; i <= hostCount(); ++i) {
        MachinePaths p;
        p.keyPath = (hostDir(i) + "/auth/private/key.pem").c_str();
        p.certPath = (hostDir(i) + "/auth/cert.pem").c_str();
        p.authorizedKeysDir = (hostDir(i) + "/auth/authorized").c_str();
        string message;
        if (MachineMaterial::create(p, string(hostName(i).c_str()), message) != 0) {
            why_ = "the material of " + hostName(i) + ": " + message.c_str();
            return false;
        }
        paths.push_back(p);
    }
    // Every host's certificate is authorized on every other host, as an
    // administrator copies them.
    for (int i = 1; i <= hostCount(); ++i)
        for (int j = 1; j <= hostCount(); ++j) {
            if (i == j) continue;
            const std::string to = std::string(paths[j - 1].authorizedKeysDir.c_str()) + "/" +
                                   MachineMaterial::authorizedName(hostName(i).c_str()).c_str();
            if (!shell("cp '" + std::string(paths[i - 1].certPath.c_str()) + "' '" + to + "'")) {
                why_ = "cannot authorize " + hostName(i) + " on " + hostName(j);
                return false;
            }
        }
    return true;
}

bool MultiHostSite::startMasters() {
    // The forking masters become this process's children once their
    // callers end.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return false;
    for (int i = 1; i <= static_cast<int>(hosts_.size()); ++i) {
        // Such hosts keep their namespace and directory, so runOn and submitAs still work there.
        if (clusterOf_[i - 1] >= 0 && !clusters_[clusterOf_[i - 1]].daemons) continue;
        HostNamespace::Launch launch;
        launch.env = {{"TARV_CONFIG", hostDir(i) + "/Tarv.cfg"},
                      {"TARV_LOG_DUMP_DIR", hostDir(i)},
                      {"TARV_NEGOTIATOR_STANDIN_PLACEMENT", placementOf(i)}};
        const pid_t caller = hosts_[i - 1]->spawn({hostDir(i) + "/bin/Tarv_master", "-q"}, launch);
        // Released once ready (killed by the master it forked).
        const int status = caller > 0 ? waitForChild(caller) : -1;
        // The caller's status alone is not enough: 0 or 137 (killed) must be matched by a master
        // that masterOf can find, that is, one already handed over to this process.
        if ((status != 0 && status != 128 + SIGKILL) || masterOf(i) <= 0) {
            why_ = hostName(i) + "'s master did not start (status " + std::to_string(status) + ")";
            return false;
        }
    }
    return true;
}

pid_t MultiHostSite::masterOf(int host) const {
    if (host < 1 || host > static_cast<int>(hosts_.size())) return -1;
    // The parent test tells the master from processes of the same name that it forked itself.
    // Until its caller has ended, the master is still the caller's child and is not found.
    for (pid_t pid : processesOn(*hosts_[host - 1]))
        if (parentOf(pid) == getpid() &&
            firstLine("/proc/" + std::to_string(pid) + "/comm") == "Tarv_master")
            return pid;
    return -1;
}

pid_t MultiHostSite::processOn(int host, const std::string &name) const {
    if (host < 1 || host > static_cast<int>(hosts_.size())) return -1;
    // The kernel keeps at most 15 characters of a name in comm: "Tarv_negotiator" just fits, and a
    // longer name would never match. Among several matches the first one found in /proc is
    // returned.
    for (pid_t pid : processesOn(*hosts_[host - 1]))
        if (firstLine("/proc/" + std::to_string(pid) + "/comm") == name) return pid;
    return -1;
}

int MultiHostSite::runOn(int host, const std::vector<std::string> &argv) const {
    if (host < 1 || host > static_cast<int>(hosts_.size())) return -1;
    HostNamespace::Launch launch;
    launch.env = {{"TARV_CONFIG", hostDir(host) + "/Tarv.cfg"}};
    const pid_t child = hosts_[host - 1]->spawn(argv, launch);
    // -1 stands for a program that could not be spawned as well as for one still running when the
    // wait ran out.
    return child > 0 ? waitForChild(child) : -1;
}

std::string MultiHostSite::outputOn(int host, const std::vector<std::string> &argv,
                                    int *status) const {
    *status = -1;
    int out[2];
    // pipe2 comes last in the test, so the early return leaves no descriptors open. O_CLOEXEC
    // keeps both ends from leaking into other programs started meanwhile.
    if (host < 1 || host > hostCount() || pipe2(out, O_CLOEXEC) != 0) return std::string();
    HostNamespace::Launch launch;
    launch.env = {{"TARV_CONFIG", hostDir(host) + "/Tarv.cfg"}};
    launch.stdoutFd = out[1];
    const pid_t child = hosts_[host - 1]->spawn(argv, launch);
    // The parent's copy must be closed, or the read loop would never see end of file.
    close(out[1]);
    std::string text;
    char buf[4096];
    // Reading comes before waiting because a child that fills the pipe blocks until someone
    // empties it. The loop lasts until the last holder of the write end closes it; the time limit
    // covers only the wait afterwards.
    for (ssize_t n; child > 0 && (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    close(out[0]);
    if (child > 0) *status = waitForChild(child);
    return text;
}

int MultiHostSite::stopMaster(int host) {
    const pid_t master = masterOf(host);
    if (master <= 0 || kill(master, SIGTERM) != 0) return -1;
    // The wait works because masterOf returns only children of this process.
    return waitForChild(master);
}

void MultiHostSite::endProcesses(int host) {
    const HostNamespace &h = *hosts_[host - 1];
    for (long waited = 0; waited < kWaitMs; waited += kStepMs) {
        // Scanned anew in each round, since a process may fork between the scan and its kill. Only
        // children of this process can be reaped here; the rest are left to their own parents.
        const std::vector<pid_t> left = processesOn(h);
        if (left.empty()) return;
        for (pid_t pid : left) {
            const bool child = parentOf(pid) == getpid();
            if (kill(pid, SIGKILL) == 0 && child) waitpid(pid, nullptr, 0);
        }
        usleep(kStepMs * 1000);
    }
}

void MultiHostSite::placeNextJob(const std::vector<std::string> &machines) const {
    std::string line;
    for (const std::string &m : machines) line += (line.empty() ? "" : ",") + m;
    // hostNumber gives 0 for an unknown name, which max turns into 1, so an unknown or absent
    // first machine uses host 1's file. The machines host2 and host3 become the line
    // "host2,host3"; an empty list still adds an empty line.
    const int first = machines.empty() ? 1 : std::max(1, hostNumber(machines.front()));
    std::ofstream(placementOf(first), std::ios::app) << line << "\n";
}

std::vector<std::string> MultiHostSite::submitAs(const std::string &submit,
                                                 const std::string &user,
                                                 const std::vector<std::string> &options,
                                                 const std::vector<std::string> &rest,
                                                 int *status, int host) const {
    std::vector<std::string> lines;
    *status = -1;
    const passwd *pw = getpwnam(user.c_str());
    int out[2];
    // An unknown user, a bad host number or a failed pipe returns no lines with *status still -1.
    if (!pw || host < 1 || host > hostCount() || pipe2(out, O_CLOEXEC) != 0) return lines;
    std::vector<std::string> argv = {submit};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(hostDir(host) + "/run/comm/.schedd_sun");
    argv.insert(argv.end(), rest.begin(), rest.end());
    // Unlike runOn and outputOn, this sets no TARV_CONFIG: the program is given the job socket as
    // an argument instead.
    HostNamespace::Launch launch;
    launch.stdoutFd = out[1];
    launch.uid = pw->pw_uid;
    launch.gid = pw->pw_gid;
    const pid_t child = hosts_[host - 1]->spawn(argv, launch);
    close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; child > 0 && (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    close(out[0]);
    if (child > 0) *status = waitForChild(child);
    std::istringstream words(text);
    // A final newline adds no empty entry, but empty lines within the output are kept.
    for (std::string l; std::getline(words, l);) lines.push_back(l);
    return lines;
}

}  // namespace standin
