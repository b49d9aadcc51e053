// zqrctl: the administrator's control command. Most keywords travel to
// each machine's master as Control (71); start, version, ckconfig and
// rmshm run programs on the machines, on the others through the remote
// shell; where the configuration lives in a database or comes from a
// configuration server, stop, recycle, reconfig and rmshm run the
// configuration loader on each registered machine instead.
#include <getopt.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/frame/CommandFrame.h"
#include "commands/zqrctl/ControlCommand.h"
#include "commands/zqrctl/ControlKeywords.h"
#include "commands/zqrctl/RemoteRuns.h"
#include "runtime/base/Error.h"
#include "runtime/base/Log.h"
#include "runtime/config/StanzaTree.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/config/ZqMachineStanza.h"
#include "runtime/db/ConfigTables.h"
#include "runtime/db/DBConnectionPool.h"
#include "runtime/model/Machine.h"

namespace {
constexpr const char *kLoader = "/usr/bin/Tarv_configurator";
constexpr const char *kDefaultShell = "/usr/bin/rsh";
constexpr long kPauseNs = 100000000;
constexpr uint64_t kRunTrace = 0x80000;

// Set by -q. It silences the progress lines and the long usage text; error messages are printed
// regardless.
int silent = 0;
// The first word after the options, kept as typed for the messages about sending.
std::string keyword;
// Holds one word until chooseRemoteShell replaces the whole vector with the configured program and
// its arguments.
std::vector<std::string> rsh_cmd = {kDefaultShell};

void usage() {
    dprintfx(D::ALWAYS, "%1$s: Usage: zqrctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n",
             cmdName);
}

void extended_usage() {
    // Options act as they are read, so "-q -H" prints nothing here while "-H -q" prints the full
    // text.
    if (silent) return;
    usage();
    dprintfx(D::ALWAYS,
             "\t-H means \"display usage\"\n"
             "\t-v means \"display command version\"\n"
             "\t-q means \"display error messages only\"\n"
             "\t-g means \"send command to all machines in the cluster\"\n"
             "\t-h means \"send command to <hostname>\"\n"
             "\n"
             "\tWhere <keyword> is one of\n"
             "\t\t\"version\"\n\t\t\"start\"\n\t\t\"stop\"\n\t\t\"recycle\"\n\t\t\"reconfig\"\n"
             "\t\t\"dumplogs\"\n\t\t\"drain [jobmgr]\"\n\t\t\"resume [jobmgr]\"\n"
             "\t\t\"capture <eventname>\"\n\t\t\"ckconfig\"\n\t\t\"rmshm\"\n");
}

void pause() {
    // A tenth of a second. nanosleep writes the time still left back into t, so a sleep cut short
    // by a signal resumes with the remainder.
    timespec t{0, kPauseNs};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

void sent(const std::string &host) {
    if (!silent)
        dprintfx(D::ALWAYS, 8, 3, "%1$s: Sent %2$s command to host %3$s\n", cmdName,
                 keyword.c_str(), host.c_str());
}

// The loader command of a code.
std::vector<std::string> loaderArgs(int code) {
    // main passes only the codes of stop, recycle, reconfig and rmshm, so the default case stands
    // for stop.
    switch (code) {
    case CTL_RECONFIG: return {kLoader, "-u", "reconfig"};
    case CTL_RECYCLE: return {kLoader, "-u", "recycle"};
    case CTL_RMSHM: return {kLoader, "-d"};
    default: return {kLoader, "-u", "stop"};
    }
}

// One loader command on one host: 0, or -1 when the remote shell could
// not be started.
int execCommand(const std::string &host, const std::vector<std::string> &command,
                const std::string &localHost) {
    if (host == localHost) {
        runChild(command);
        sent(host);
        return 0;
    }
    if (!acceptableHost(host)) {
        dprintfx(D::ALWAYS, 8, 6, "%s: Unable to reach host %s.\n", cmdName, host.c_str());
        return 0;
    }
    // remoteArgv puts these words after the host, so a stop on node1 becomes: rsh node1 -n, the
    // loader's path, -u stop.
    std::vector<std::string> rest = {"-n"};
    rest.insert(rest.end(), command.begin(), command.end());
    dprintfx(kRunTrace, "Sending %s(%s) command to node %s\n", keyword.c_str(), command[0].c_str(),
             host.c_str());
    const int status = runChild(remoteArgv(rsh_cmd, host, rest));
    if (status != 0)
        dprintfx(D::ALWAYS, 8, 6, "%s: Unable to reach host %s.\n", cmdName, host.c_str());
    else
        sent(host);
    // Only a shell that could not be started counts as a failure for the caller. A shell that
    // exits with 1 gets the message above, but the result is still 0.
    return status == -1 ? -1 : 0;
}

// The hosts the configuration database has registered.
bool fetchRegisteredHosts(std::vector<string> &hosts) {
    ZqConfig *config = ZqConfig::current();
    MasterConfig *master = config ? config->masterConfig() : nullptr;
    string why;
    // The pool must be initialised with the master configuration's data source before a connection
    // is taken from it. Without a master configuration the pool is not touched.
    if (!master || DBConnectionPool::instance().init(master->dsn, 1, 1, why) != 0) return false;
    DBConnectionPool::Lease lease = DBConnectionPool::instance().take(why);
    // The lease is tested before it is dereferenced, since take may come back without a
    // connection.
    return lease && ConfigTables::registeredHosts(*lease.get(), hosts, why);
}

int reconfigureRegisteredHosts(int code, int global, const std::string &host,
                               const std::string &localHost) {
    const std::vector<std::string> command = loaderArgs(code);
    // Without -g the database is not asked: the one host gets the command whether or not it is
    // registered there.
    if (!global) return execCommand(host, command, localHost);
    std::vector<string> hosts;
    const char *const label = "int reconfigureRegisteredHosts(int, int, String)";
    if (!fetchRegisteredHosts(hosts) || hosts.empty()) {
        dprintfx(kRunTrace, "%s No registered hosts were found in the database\n", label);
        return 0;
    }
    dprintfx(kRunTrace, "%s Received %d registered hosts from the database\n", label,
             static_cast<int>(hosts.size()));
    int result = 0;
    // A failure on one host does not keep the others from their turn, and a later success does not
    // clear the -1.
    for (const string &h : hosts)
        if (execCommand(h.c_str(), command, localHost) == -1) result = -1;
    return result;
}

// The names of the cluster's machines, in the configuration's order.
std::vector<std::string> clusterMachineNames() {
    std::vector<std::string> names;
    ZqConfig *config = ZqConfig::current();
    StanzaTree *tree = config ? config->select_tree(ConfigType::MACHINE_STANZA) : nullptr;
    // An empty list makes main's loop over the hosts do nothing.
    if (!tree) return names;
    // The stanza named default is left out, so that -g does not address a host of that name.
    tree->forEach([&](ConfigContext &c) {
        if (!(c.name() == "default")) names.push_back(c.name().c_str());
    });
    return names;
}

bool inMachineList(const std::string &host) {
    ZqConfig *config = ZqConfig::current();
    ZqMachineStanza *stanza = config ? config->findMachine(string(host.c_str())) : nullptr;
    if (!stanza) return false;
    stanza->rel_ref("inMachineList");
    return true;
}

void notStarting(const std::string &host) {
    dprintfx(D::ALWAYS, 8, 6, "%s: Not starting Tarvex on %s.\n", cmdName, host.c_str());
}

// What the functions for one host need, built once in main and passed by reference. They change
// only errors, which decides the exit status at the end.
struct Run {
    ControlCommand *control;
    ZqCluster *cluster;
    std::string localHost;
    std::string masterOption;
    std::vector<std::string> keywordArgs;  // the keyword and its arguments
    int errors = 0;
};

void start(Run &run, const std::string &host) {
    if (!acceptableHost(host) || !inMachineList(host)) {
        // With machine authentication on, a host the cluster does not know
        // is an error of the run; either way it is not started.
        if (!run.cluster->boolValue(Kw::MACHINE_AUTHENTICATION_OFF)) {
            dprintfx(D::ALWAYS, 8, 14, "%1$s: 7613-188 Error allocating machine object for %2$s.\n",
                     cmdName, host.c_str());
            ++run.errors;
        }
        dprintfx(D::ALWAYS, 8, 5, "%s: Host name %s not in machine list.\n", cmdName, host.c_str());
        notStarting(host);
        return;
    }
    // Host names are compared through Machine::nameCompare rather than as plain strings; a nonzero
    // result means another machine.
    if (Machine::nameCompare(string(host.c_str()), string(run.localHost.c_str())) != 0) {
        // A remote start runs zqrctl again on that machine. keywordArgs holds no -g or -h, so the
        // remote command falls back to its own local host and takes the branch below instead of
        // passing the order on.
        std::vector<std::string> rest = {"-n", std::string(run.cluster->stringValue(Kw::BIN).c_str()) + "/zqrctl"};
        if (silent) rest.push_back("-q");
        rest.insert(rest.end(), run.keywordArgs.begin(), run.keywordArgs.end());
        if (runChild(remoteArgv(rsh_cmd, host, rest)) == -1) notStarting(host);
        // Spaces out remote starts: a -g start over 50 other machines spends about five seconds in
        // these pauses.
        pause();
        return;
    }
    if (!silent)
        dprintfx(D::ALWAYS, 8, 2, "%1$s: Attempting to start Tarvex on host %2$s\n", cmdName,
                 host.c_str());
    std::vector<std::string> argv = {run.control->masterPath()};
    if (!run.masterOption.empty()) argv.push_back(run.masterOption);
    const std::string core = run.cluster->stringValue(Kw::MASTER_COREDUMP_DIR).c_str();
    // A directory of /tmp is treated like an unset one: the master gets no -C option.
    if (!core.empty() && core != "/tmp") {
        argv.push_back("-C");
        argv.push_back(core);
    }
    // runChild waits, so the next host's turn comes only when the program started here has exited.
    // Its exit status is not examined beyond -1, which means it did not run.
    if (runChild(argv) == -1) notStarting(host);
}

// version (-E) and ckconfig (-c) through the master program.
void masterRun(Run &run, const std::string &host, const char *option) {
    if (host == run.localHost) {
        runChild({run.control->masterPath(), option});
        return;
    }
    if (!acceptableHost(host)) return;
    const char *lang = std::getenv("LANG");
    std::string value = lang ? lang : "C";
    for (unsigned char c : value)
        if (!std::isalnum(c) && c != '_' && c != '.' && c != '@' && c != '-') value = "C";
    // The assignment stands before the program's path, so the shell on the other machine sets LANG
    // for this one run. With LANG unset here, the value sent is C.
    runChild(remoteArgv(rsh_cmd, host, {"-n", "LANG=" + value, run.control->masterPath(), option}));
}

void rmshm(Run &run, const std::string &host) {
    // A plain rmshm has already been dealt with in main, and configurations from a database or a
    // server go through loaderArgs. What arrives here was asked for with -g or -h.
    if (host == run.localHost) {
        runChild({kLoader, "-d"});
        return;
    }
    if (acceptableHost(host)) runChild(remoteArgv(rsh_cmd, host, {kLoader, "-d"}));
}

void sendControl(Run &run, const CtlParms &parms, const std::string &host) {
    ControlCommand &c = *run.control;
    const int rc = c.sendTransaction(parms, host);
    // The refusal is tested before the general failure because it has its own messages. status
    // lives in the shared ControlCommand, so both failing branches reset it to 0 before the next
    // host.
    if (c.status == -3) {
        // strcasecmp gives 0 for a match in any case. Under this mechanism the message names the
        // permitted group instead of the administrator.
        if (strcasecmp(run.cluster->stringValue(Kw::SECURITY_MECHANISM).c_str(), "HALVANE") == 0)
            dprintfx(D::ALWAYS, 8, 35,
                     "%1$s: 7613-193 %2$s is enabled for this Tarvex cluster. Only members of "
                     "the %3$s group %4$s are permitted to issue this command.\n",
                     cmdName, "HALVANE", "UNIX",
                     run.cluster->stringValue(Kw::SEC_ADMIN_GROUP).c_str());
        else
            dprintfx(D::ALWAYS, 1, 18,
                     "%1$s: 7613-025 Only the Tarvex administrator is permitted to issue this "
                     "command.\n",
                     cmdName);
        ++run.errors;
        c.status = 0;
    } else if (rc == 0 || c.status != 0) {
        // Reached when nothing was sent (rc 0), or when it was sent but the verdict is not 0, for
        // instance -1 for no answer.
        dprintfx(D::ALWAYS, 8, 10, "%1$s: 7613-183 Error occurred sending %2$s command to %3$s\n",
                 cmdName, keyword.c_str(), host.c_str());
        ++run.errors;
        c.status = 0;
    } else {
        sent(host);
    }
    // The pause follows a failed order as well as a successful one.
    if (parms.command == CTL_RECYCLE || parms.command == CTL_RECONFIG) pause();
}

// An empty handler rather than SIG_IGN: exec resets a caught signal to its default but would pass
// an ignored one on. An interrupt can therefore still end the program being run, while zqrctl goes
// on to the next host.
void ignoreInterrupt(int) {}

// The remote shell: the default, or the configured program, which must exist.
bool chooseRemoteShell(ZqCluster *cluster) {
    const std::vector<string> &words = cluster->listValue(Kw::ZQ_RSH_COMMAND);
    if (!cluster->isSet(Kw::ZQ_RSH_COMMAND) || words.empty() || words[0] == "default") return true;
    struct stat st;
    // Only the first word is looked up, as the program; the others are its arguments. The test is
    // for existence, not for permission to execute.
    if (stat(words[0].c_str(), &st) != 0) {
        dprintfx(D::ALWAYS, 26, 181,
                 "%1$s: 7613-629 The configuration keyword %2$s is set to \"%3$s\".  However, "
                 "\"%4$s\" is not found on the system.  Please verify that the full path name of "
                 "the executable is specified.\n",
                 cmdName, "ZQ_RSH_COMMAND", words[0].c_str(), words[0].c_str());
        return false;
    }
    // Each configured word stays a separate argument, so a program with one option gives two
    // entries, and remoteArgv adds the host as the third.
    rsh_cmd.clear();
    for (const string &w : words) rsh_cmd.push_back(w.c_str());
    return true;
}
}  // namespace

int main(int argc, char **argv) {
    startCommand("zqrctl");
    checkCommandLine(argc, argv);

    int global = 0;
    std::string target;
    std::string masterOption;
    // getopt prints no messages of its own. An unknown option comes back as '?', like -? itself,
    // and gets the usage line.
    opterr = 0;
    // The leading '+' stops parsing at the first word that is not an option, so the keyword and
    // its arguments keep their order and optind points at the keyword.
    for (int c; (c = getopt(argc, argv, "+h:avgqs?H")) != -1;) {
        switch (c) {
        case 'H':
            extended_usage();
            // There is no break after endCommand in these cases: they rely on it not returning, or
            // -H would run on into -v.
            endCommand(0);
        case 'v':
            printVersionLine();
            endCommand(0);
        case 'q':
            silent = 1;
            masterOption = "-q";
            break;
        case 'g':
            // The conflict is tested in both cases because either option may come first. An empty
            // -h argument leaves target empty and so counts as no target.
            if (!target.empty()) {
                printIncompatibility("-g", "-h");
                usage();
                endCommand(1);
            }
            global = 1;
            break;
        case 'h':
            if (global) {
                printIncompatibility("-h", "-g");
                usage();
                endCommand(1);
            }
            target = optarg;
            break;
        case 'a':
        case 's':
            extended_usage();
            endCommand(1);
        default:
            usage();
            endCommand(0);
        }
    }
    if (optind >= argc) {
        extended_usage();
        endCommand(1);
    }
    // Options must stand before the keyword: "stop -g" ends here, since getopt stopped at stop and
    // left -g among the arguments.
    for (int i = optind; i < argc; ++i)
        if (argv[i][0] == '-') {
            extended_usage();
            endCommand(1);
        }
    CtlParms parms;
    keyword = argv[optind];
    const int parsed = setResmgrCtlParms(parms, argc, argv, optind);
    if (parsed == -1) {
        dprintfx(D::ALWAYS, 8, 9, "%1$s: 7613-182 The keyword %2$s is not valid.\n", cmdName,
                 keyword.c_str());
        extended_usage();
        endCommand(1);
    }
    if (parsed == -2) {
        dprintfx(D::ALWAYS, 8, 12,
                 "%1$s: 7613-185 No event name specified for capture. Command was not sent.\n",
                 cmdName);
        extended_usage();
        endCommand(1);
    }
    const int code = parms.command;
    // Starting and recycling start the system: a configuration in a
    // database or on a server goes into the segment first.
    if (code == CTL_START || code == CTL_RECYCLE) ZqConfig::configurator_startup = true;
    // This comes before the configuration is read, so rmshm for this machine also works where
    // ControlCommand's constructor would throw.
    if (code == CTL_RMSHM && !global && target.empty()) {
        runChild({kLoader, "-d"});
        endCommand(0);
    }

    ControlCommand *control = nullptr;
    // The severe printer is in force only while the configuration is read. Both ways out of the
    // try block switch back before anything more is printed.
    useSeverePrinter();
    try {
        control = new ControlCommand(cmdName);
    } catch (ZqError *e) {
        useOutPrinter();
        dprintfx(D::ALWAYS, "%s: %s\n", cmdName, e->explain().c_str());
        // The error is thrown as a pointer, so the handler that catches it also frees it.
        delete e;
        endCommand(1);
    }
    useOutPrinter();
    ZqCluster *cluster = control->cluster();
    // Under this mechanism both groups must be named in the configuration; the first one found
    // empty ends the command.
    if (strcasecmp(cluster->stringValue(Kw::SECURITY_MECHANISM).c_str(), "HALVANE") == 0)
        for (Kw k : {Kw::SEC_ADMIN_GROUP, Kw::SEC_SERVICES_GROUP})
            if (cluster->stringValue(k).empty()) {
                dprintfx(D::ALWAYS, 8, 34,
                         "%1$s: 7613-191 %2$s is enabled for this Tarvex cluster. The %3$s "
                         "keyword of the configuration file must be assigned a value.\n",
                         cmdName, "HALVANE",
                         k == Kw::SEC_ADMIN_GROUP ? "SEC_ADMIN_GROUP" : "SEC_SERVICES_GROUP");
                endCommand(1);
            }
    const int verified = control->verifyConfig();
    // Only start goes on when the caller is not an administrator. A missing configuration or
    // administrator list ends a start too.
    if (verified != 0 && !(verified == -3 && code == CTL_START)) {
        if (verified == -3)
            dprintfx(D::ALWAYS, 1, 18,
                     "%1$s: 7613-025 Only the Tarvex administrator is permitted to issue this "
                     "command.\n",
                     cmdName);
        else if (verified == -1)
            dprintfx(D::ALWAYS, 1, 16, "%1$s: 7613-023 Could not obtain configuration data.\n",
                     cmdName);
        else if (verified == -2)
            dprintfx(D::ALWAYS, 1, 8,
                     "%1$s: 7613-007 TARV_ADMIN not specified in configuration file!\nNo "
                     "administrator commands are permitted.\n",
                     cmdName);
        endCommand(1);
    }

    Run run{control, cluster, control->localHost(), masterOption, {}, 0};
    for (int i = optind; i < argc; ++i) run.keywordArgs.push_back(argv[i]);
    const std::string host = target.empty() ? run.localHost : target;
    // ckconfig is refused for the whole cluster but still runs once. As -g excludes -h, host is
    // this machine here.
    if (global && code == CTL_CKCONFIG) {
        dprintfx(D::ALWAYS, 1, 32,
                 "%1$s: 7613-040 Invalid input specified: \"%2$s\" is not valid for \"%3$s\".\n",
                 cmdName, "ckconfig", "-g");
        global = 0;
    }
    // Must come before the first remote run, since those read rsh_cmd.
    if (!chooseRemoteShell(cluster)) endCommand(1);

    MasterConfig *master = ZqConfig::current()->masterConfig();
    if ((code == CTL_STOP || code == CTL_RECYCLE || code == CTL_RECONFIG || code == CTL_RMSHM) &&
        master && (master->has(MasterConfig::DATABASE) || master->has(MasterConfig::SERVER))) {
        const int rc = reconfigureRegisteredHosts(code, global, host, run.localHost);
        // The result is 0 or -1, and -1 becomes the exit status 255.
        endCommand(rc == -1 ? 255 : rc);
    }

    const std::vector<std::string> hosts = global ? clusterMachineNames() : std::vector<std::string>{host};
    // version leaves SIGINT at its default, so an interrupt ends it. The other keywords go on
    // through the host list.
    if (code != CTL_VERSION) {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = ignoreInterrupt;
        sigfillset(&sa.sa_mask);
        sigaction(SIGINT, &sa, nullptr);
    }
    for (const std::string &h : hosts) {
        switch (code) {
        case CTL_START: start(run, h); break;
        case CTL_VERSION: masterRun(run, h, "-E"); break;
        case CTL_CKCONFIG: masterRun(run, h, "-c"); break;
        case CTL_RMSHM: rmshm(run, h); break;
        default: sendControl(run, parms, h); break;
        }
    }
    // The count is reduced to 0 or 1, since an exit status keeps only eight bits and 256 errors
    // would otherwise read as success.
    endCommand(run.errors > 0 ? 1 : 0);
}
