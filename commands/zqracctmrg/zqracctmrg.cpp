// zqracctmrg: merges the history files of the cluster's job-queue daemons
// (job history, or with -R reservation history) into one file in the
// output directory, host after host, reporting each host's outcome.
#include <getopt.h>
#include <strings.h>

#include <cstring>
#include <vector>

#include "commands/frame/CommandFrame.h"
#include "runtime/base/Error.h"
#include "runtime/base/Log.h"
#include "runtime/client/AcctMrgCommand.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"

namespace {
const char *MyName = "zqracctmrg";

// What the library prints while it reads the configuration goes nowhere.
class QuietPrinter : public Printer {
  protected:
    void write(const char *, int) override {}
};

void usage() {
    dprintfx(D::ALWAYS, 3, 1,
             "%1$s: Usage: zqracctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>] \n",
             MyName);
}

void extended_usage() {
    dprintfx(D::ALWAYS, 3, 8,
             "%1$s: Usage: zqracctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>]\n\n"
             "Options:\n\n"
             " -?  Provides a short usage message.\n\n"
             " -H  Provides extended help information.\n\n"
             " -v  Outputs the name of the command, release number, service level,\n"
             "     service level date, and operating system used to build the command.\n\n"
             " -R  Collect reservation history rather than job history.\n\n"
             " -h  <hostlist>\n\n"
             "     Specifies a blank delimited list of machines from which to collect data.\n"
             "     The default is all machines in the Tarvex cluster.\n\n"
             " -d  <directory>\n\n"
             "     Specifies the directory to hold the new global history file. If not\n"
             "     specified, the directory specified in the GLOBAL_HISTORY keyword in the\n"
             "     configuration file is used.\n\n"
             "zqracctmrg merges individual machine history files together into a single\n"
             "history file named globalhist.YYYYMMDDHHmm or, if -R is used,\n"
             "reservation_globalhist.YYYYMMDDHHmm. By default, it collects data from\n"
             "all the machines identified in the administration file. To override the\n"
             "default, specify a machine or a list of machines using the -h flag.\n\n",
             MyName);
}

void groupOnly(const char *mechanism, const std::string &group) {
    dprintfx(D::ALWAYS, 8, 35,
             "%1$s: 7613-193 %2$s is enabled for this Tarvex cluster. Only members of the %3$s "
             "group %4$s are permitted to issue this command.\n",
             MyName, mechanism, mechanism, group.c_str());
}

void report(const AcctMrgCommand &c, const string &host, const std::string &group) {
    switch (c.status) {
    case AcctMrgCommand::SENT:
        dprintfx(D::ALWAYS, 3, 9, "%1$s: History transferred successfully from %2$s (%3$ld bytes)\n",
                 MyName, host.c_str(), static_cast<long>(c.bytes));
        break;
    case AcctMrgCommand::SEND_FAILED:
        dprintfx(D::ALWAYS, 1, 12,
                 "%1$s: 7613-017 Command transmission to Tarv_schedd on host %2$s failed.\n",
                 MyName, host.c_str());
        break;
    case AcctMrgCommand::NO_SPACE:
        dprintfx(D::ALWAYS, 3, 5,
                 "%1$s: 7613-150 Not enough available filesystem space for %2$s. Transfer from "
                 "%3$s aborted.\n",
                 MyName, c.fileName.c_str(), host.c_str());
        break;
    case AcctMrgCommand::EMPTY:
        dprintfx(D::ALWAYS, 3, 3, "%1$s: History file has a length of 0 on host %2$s.\n", MyName,
                 host.c_str());
        break;
    case AcctMrgCommand::NO_FILE:
        dprintfx(D::ALWAYS, 3, 2, "%1$s: No history file is available on host %2$s.\n", MyName,
                 host.c_str());
        break;
    case AcctMrgCommand::RECEIVE_FAILED:
    case AcctMrgCommand::NOT_AUTHORISED:
        dprintfx(D::ALWAYS, 3, 6, "%1$s: Error receiving history file from %2$s.\n", MyName,
                 host.c_str());
        // The daemon refused the caller: the group says who may.
        if (c.status == AcctMrgCommand::NOT_AUTHORISED) {
            if (!group.empty())
                groupOnly("HALVANE", group);
            else
                dprintfx(D::ALWAYS, 1, 18,
                         "%1$s: 7613-025 Only the Tarvex administrator is permitted to issue "
                         "this command.\n",
                         MyName);
        }
        break;
    default:
        dprintfx(D::ALWAYS, 1, 15, "%1$s: 7613-021 Cannot connect to Tarv_schedd on host %2$s.\n",
                 MyName, host.c_str());
        break;
    }
}
}  // namespace

int main(int argc, char **argv) {
    startCommand(MyName);
    checkCommandLine(argc, argv);
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "-?", 2) == 0) {
            usage();
            endCommand(0);
        }
    bool reservations = false;
    std::vector<string> hosts;
    bool hostsGiven = false;
    const char *directory = nullptr;
    opterr = 0;
    for (int c; (c = getopt(argc, argv, "+H?vRh:d:")) != -1;) {
        switch (c) {
        case 'H':
            extended_usage();
            endCommand(0);
        case 'v':
            printVersionLine();
            endCommand(0);
        case 'R': reservations = true; break;
        case 'h':
            hostsGiven = true;
            hosts.clear();
            hosts.push_back(string(optarg));
            for (; optind < argc && argv[optind][0] != '-' && argv[optind][0] != '\0'; ++optind)
                hosts.push_back(string(argv[optind]));
            break;
        case 'd': directory = optarg; break;
        default:
            usage();
            endCommand(1);
        }
    }
    if (optind < argc) {
        usage();
        endCommand(1);
    }

    Printer::setDefPrinter(new QuietPrinter);
    AcctMrgCommand *command = nullptr;
    try {
        command = new AcctMrgCommand(string(MyName), reservations);
    } catch (ZqError *e) {
        useOutPrinter();
        dprintfx(D::ALWAYS, "%s\n", e->explain().c_str());
        delete e;
        endCommand(1);
    }
    useOutPrinter();

    ZqCluster *cluster = ZqConfig::this_cluster;
    std::string group;
    if (strcasecmp(cluster->stringValue(Kw::SECURITY_MECHANISM).c_str(), "HALVANE") == 0) {
        group = cluster->stringValue(Kw::SEC_ADMIN_GROUP).c_str();
        if (group.empty()) {
            dprintfx(D::ALWAYS, 8, 34,
                     "%1$s: 7613-191 %2$s is enabled for this Tarvex cluster. The %3$s keyword of "
                     "the configuration file must be assigned a value.\n",
                     MyName, "HALVANE", "SEC_ADMIN_GROUP");
            endCommand(1);
        }
    }
    switch (command->verifyConfig()) {
    case -1:
        dprintfx(D::ALWAYS, 1, 16, "%1$s: 7613-023 Could not obtain configuration data.\n", MyName);
        endCommand(1);
    case -2:
        dprintfx(D::ALWAYS, 1, 8,
                 "%1$s: 7613-007 TARV_ADMIN not specified in configuration file!\nNo "
                 "administrator commands are permitted.\n",
                 MyName);
        endCommand(1);
    case -3:
        dprintfx(D::ALWAYS, 1, 18,
                 "%1$s: 7613-025 Only the Tarvex administrator is permitted to issue this "
                 "command.\n",
                 MyName);
        endCommand(1);
    default: break;
    }
    if (directory) command->outputDirectory = directory;
    if (command->outputDirectory.empty()) {
        dprintfx(D::ALWAYS, 3, 7,
                 "%1$s: 7613-152 GLOBAL_HISTORY is not specified in config file\nand user did not "
                 "specify output directory.\n",
                 MyName);
        endCommand(1);
    }
    if (!hostsGiven && getClusterMachineNamesFromResd(hosts) < 0) {
        dprintfx(D::ALWAYS, 1, 17, "%1$s: 7613-024 Error occurred getting cluster hostnames.\n",
                 MyName);
        endCommand(1);
    }
    command->buildFileName();
    if (!command->openMergedFile()) {
        dprintfx(D::ALWAYS, "%1$s: %2$s: %3$s\n", MyName, command->fileName.c_str(),
                 command->fileError.c_str());
        endCommand(1);
    }
    for (const string &host : hosts) {
        command->sendTransaction(AcctMrgCommand::kScheddDaemon, host);
        report(*command, host, group);
        if (!command->fileError.empty()) {
            dprintfx(D::ALWAYS, "%1$s: %2$s: %3$s\n", MyName, command->fileName.c_str(),
                     command->fileError.c_str());
            break;
        }
    }
    command->finish();
    endCommand(0);
}
