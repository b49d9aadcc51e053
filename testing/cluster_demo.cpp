// The cluster demonstration (scripts/demo-cluster.sh runs it): three hosts
// of a multi-host site, each with its own master (host 1: the job-queue
// daemon, the resource manager and the central manager's stand-in; hosts 2
// and 3: execution daemons), machine authentication on. A job of the given
// user whose step is placed on hosts 2 and 3 runs on both; the program
// prints what the step wrote and its exit code on each host, then the
// step's accounting as the job-queue daemon recorded it in its job history,
// stops the masters and removes the site.
//   cluster_demo USER
// Exit status: 0 done, 1 failed (the reason on standard error), 2 usage,
// 77 no namespaces can be made here, 130 interrupted. Run as root.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/model/DispatchUsage.h"
#include "runtime/model/Job.h"
#include "runtime/model/Machine.h"
#include "runtime/model/Status.h"
#include "runtime/model/Step.h"
#include "runtime/store/HistoryStream.h"
#include "testing/LogFileLines.h"
#include "testing/MultiHostSite.h"

namespace {

// Bounds a single waitFor, not the whole run.
constexpr int kWaitSeconds = 20;
constexpr int kExitSkipped = 77;
constexpr int kExitInterrupted = 130;
// These names serve three purposes: the placement of the job, the names of the tasks' output files
// and the machine names looked up in the history. The script in runStep also tests for host2 by
// name.
const std::vector<std::string> kStepHosts = {"host2", "host3"};

// A volatile sig_atomic_t is what a signal handler may portably write; waitFor and main poll it.
volatile sig_atomic_t interrupted = 0;

void onSignal(int) { interrupted = 1; }

// An interruption ends every wait, so that the site is still removed.
void catchInterruptions() {
    struct sigaction action {};
    // sa_flags stays 0, without SA_RESTART, so a blocking system call that can be interrupted
    // returns with EINTR instead of resuming.
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
}

// Thrown by the steps of the demonstration and caught in main, which prints what unless the run
// was interrupted.
struct Failure {
    std::string what;
};

void section(const std::string &title) { std::printf("\n== %s ==\n", title.c_str()); }

// A file that cannot be opened gives an empty string, which showStep prints as "(none)".
std::string fileText(const std::string &path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void printIndented(const std::string &text) {
    std::istringstream lines(text);
    // getline drops the newline, and a newline at the end of text adds no empty line: "a\nb\n"
    // prints two lines.
    for (std::string line; std::getline(lines, line);) std::printf("    %s\n", line.c_str());
}

// Waits (bounded) until the file holds text; an interruption or the time
// running out fails.
void waitFor(const std::string &path, const std::string &text, const std::string &what) {
    // With 20 seconds this makes 200 looks at the file, 100 ms apart. The flag is tested before
    // each look, so an interruption wins even if the text is already there.
    for (int tenths = 0; tenths < kWaitSeconds * 10; ++tenths) {
        if (interrupted) throw Failure{"interrupted"};
        if (countOf(path, text) > 0) return;
        usleep(100000);
    }
    throw Failure{what + " within " + std::to_string(kWaitSeconds) + " s"};
}

// Takes a raw wait status, not an exit code: on Linux 1024 (4 * 256) gives "exit code 4" and 9
// gives "killed by signal 9".
std::string exitText(int waitStatus) {
    if (WIFSIGNALED(waitStatus)) return "killed by signal " + std::to_string(WTERMSIG(waitStatus));
    return "exit code " + std::to_string(WEXITSTATUS(waitStatus));
}

std::string seconds(const timeval &t) {
    char text[32];
    // The microseconds are padded to six digits, without which 1 s and 5000 us would read 1.5000
    // instead of 1.005000.
    std::snprintf(text, sizeof text, "%ld.%06ld s", static_cast<long>(t.tv_sec),
                  static_cast<long>(t.tv_usec));
    return text;
}

std::string clockTime(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    tm local {};
    char text[16];
    // A time that cannot be converted is shown as its plain number of seconds. The eight
    // characters of the format and the terminating null fit in text.
    if (!localtime_r(&t, &local) || strftime(text, sizeof text, "%H:%M:%S", &local) == 0)
        return std::to_string(seconds);
    return text;
}

// What the job history holds of one machine of a step.
struct MachineRecord {
    std::string machine;
    std::string state;
    // A raw wait status, which showStep hands to exitText.
    int completionCode = 0;
    Rusage jobUsage;
    std::vector<std::string> events;  // label and time
};

// The step's record in the job-queue daemon's history: one entry a machine.
std::vector<MachineRecord> historyOf(const std::string &path, const std::string &stepId) {
    // Stays empty when the history cannot be opened; showStep then reports 0 machines.
    std::vector<MachineRecord> records;
    // The record names the cluster's machines, which this process has not met.
    Machine::RegisterUnknownMachines names;
    auto stream = HistoryStream::open(path.c_str(), 0600);
    if (!stream) return records;
    Element *e = nullptr;
    while (stream->next(e) == 1) {
        // An entry that is not a Job gives null here: the step loop is passed over and the entry
        // is still released below.
        auto *job = dynamic_cast<Job *>(e);
        JobStep::Cursor cursor = nullptr;
        for (Step *step = job ? job->getFirstJobStep(cursor) : nullptr; step;
             step = job->getNextJobStep(cursor)) {
            // A job may hold several steps; the others are skipped by id.
            if (std::string(step->id().c_str()) != stepId) continue;
            // The walk ends at the first link that lacks an element or a machine, so the
            // dereferences in the body hold.
            for (auto *link = step->machineList().associations.firstLink();
                 link && link->elem && link->elem->object; link = link->next) {
                MachineRecord r;
                r.machine = link->elem->object->name().c_str();
                const Status *s = link->elem->attribute;
                // A machine without a status still gets a record, with an empty state, code 0 and
                // no events; showStep later fails on the missing events.
                if (s) {
                    r.state = Status::stateName(s->state());
                    r.completionCode = s->completionCode();
                }
                const DispatchUsage *u = s ? s->dispatchUsage() : nullptr;
                if (u) r.jobUsage = u->jobUsage;
                UiList<EventUsage>::cursor_t c = nullptr;
                // The null cursor starts the walk, and next() moves it on. Without a dispatch
                // usage the condition is null at once and no event is added.
                while (const EventUsage *event = u ? u->events().next(c) : nullptr)
                    r.events.push_back(std::string(event->label.c_str()) + " at " +
                                       clockTime(event->time));
                records.push_back(r);
            }
        }
        // The records hold their own copies of the names and figures by now, so the job they came
        // from can go. Clearing e keeps the released pointer from being passed to the next read.
        if (e) e->deallocate();
        e = nullptr;
    }
    return records;
}

standin::MultiHostShape threeHosts() {
    standin::MultiHostShape shape;
    shape.hosts = 3;
    shape.programs = {{"Tarv_master", TARV_MASTER},   {"Tarv_schedd", TARV_SCHEDD},
                      {"Tarv_startd", TARV_STARTD},   {"Tarv_starter", TARV_STARTER},
                      {"Tarv_resource_mgr", TARV_RESMGR}, {"Tarv_negotiator", CM_STANDIN},
                      {"zqcheckpriv", ZQCHECKPRIV}};
    shape.overrides = {{"SCHEDD_DEBUG", "D_JOBFLOW"}};
    return shape;
}

// Brings the site up in stages: the masters, then the daemons that host 1's master starts, then
// signs in the daemons' own logs that they are ready. A stage that does not come within its bound
// throws Failure, which names the stage that hung.
void startCluster(standin::MultiHostSite &site) {
    section("Three hosts");
    if (!site.startMasters()) throw Failure{site.why()};
    for (int host = 1; host <= 3; ++host)
        std::printf("%s: address %s, its own network, host name, /etc/hosts and directories "
                    "(%s), Tarv_master pid %d\n",
                    site.hostName(host).c_str(), site.address(host).c_str(),
                    site.hostDir(host).c_str(), static_cast<int>(site.masterOf(host)));
    const std::string masterLog = site.log(1, "MasterLog");
    // The master's line shows that a daemon was started, not that it can serve, hence the waits on
    // the daemons' own logs below.
    for (const char *daemon : {"Tarv_negotiator", "Tarv_schedd", "Tarv_resource_mgr"})
        waitFor(masterLog, std::string(daemon) + " started, pid = ",
                std::string("host1's master did not start ") + daemon);
    for (int host = 2; host <= 3; ++host)
        waitFor(site.log(host, "StartdLog"), "Listening on stream port",
                site.hostName(host) + "'s execution daemon did not listen");
    // runStep submits soon after this function returns, so the job-queue daemon must have its key
    // range by then.
    waitFor(site.log(1, "ScheddLog"), "Setting job key range to",
            "the job-queue daemon got no key range");
    waitFor(site.log(1, "NegotiatorLog"), "ready", "the negotiator stand-in did not start");
    std::printf("host1 runs Tarv_schedd, Tarv_resource_mgr and the negotiator stand-in; "
                "host2 and host3 run Tarv_startd; machine authentication is on\n");
}

// Submits the job on host 1 and waits until it has left the job queue; the
// step's id.
std::string runStep(standin::MultiHostSite &site, const std::string &user) {
    section("A job of " + user + " whose step is placed on host2 and host3");
    // Every host shares this machine's file system: each task writes what
    // it prints to a file named after its host, and ends with a code of its
    // own.
    const std::string script = site.dir + "/job.sh";
    // The stream is a temporary that closes at the end of this statement, so the script is fully
    // written before it is made executable and run. Its exit codes differ on purpose: host2 ends
    // with 0 and host3 with 4, which lets the output show that the codes are kept apart by host.
    std::ofstream(script) << "#!/bin/sh\n"
                             "exec > \"$1/$(hostname).out\"\n"
                             "echo \"task of $(id -un) on $(hostname) in $(pwd)\"\n"
                             "case $(hostname) in host2) exit 0 ;; *) exit 4 ;; esac\n";
    // Also catches a script that could not be created, since chmod fails on a missing file.
    if (chmod(script.c_str(), 0755) != 0) throw Failure{"cannot write " + script};
    site.placeNextJob(kStepHosts);
    int status = -1;
    // The script's $1 has to be this directory: showStep reads the files host2.out and host3.out
    // from it.
    const std::string stdio = site.dir + "/stdio";
    const std::vector<std::string> lines =
        site.submitAs(SUBMIT_STANDIN, user, {"--program", script, "--arg", stdio, "--stdio", stdio},
                      {user, "1", "0", "0", "1"}, &status);
    std::string word, job;
    // The tests run in this order so that lines[0] is read only when there is exactly one line.
    // The job's name is the second word of that line.
    if (status != 0 || lines.size() != 1 || !(std::istringstream(lines[0]) >> word >> job))
        throw Failure{"submit_standin failed (status " + std::to_string(status) + ")"};
    std::printf("submitted on host1: %s\n", lines[0].c_str());
    // The step followed from here on is the one numbered 0 in the job.
    const std::string id = job + ".0";
    const std::string scheddLog = site.log(1, "ScheddLog");
    // The (2) is part of the match, so a step started on a single host runs into the time limit
    // instead of passing.
    waitFor(scheddLog, "JOB_START: Step " + id + " on (2) servers:",
            "the job-queue daemon did not start " + id + " on two machines");
    std::printf("the negotiator stand-in placed %s on host2 and host3; the job-queue daemon "
                "sent the start order down the step's tree\n",
                id.c_str());
    // showStep reads the history once this line has appeared, when the job-queue daemon is done
    // with the job.
    waitFor(scheddLog, "Job " + job + ", jobRef count decremented to 0. Job deleted.",
            "the job " + job + " did not leave the job queue");
    std::printf("the step ended on both hosts and the job left the job queue\n");
    return id;
}

void showStep(standin::MultiHostSite &site, const std::string &id) {
    // Checks the record as it prints it: there must be as many entries as hosts in kStepHosts, an
    // entry for each of those hosts, and events in each entry. A failed check throws Failure.
    const std::vector<MachineRecord> records =
        historyOf(site.hostDir(1) + "/run/spool/history", id);
    if (records.size() != kStepHosts.size())
        throw Failure{"the job history holds " + std::to_string(records.size()) +
                      " machines of " + id + ", not 2"};

    section("Each host's task");
    for (const std::string &host : kStepHosts) {
        // Points into records, which must not change while r is in use. With the count checked
        // above and a match required for both hosts, each host has exactly one entry.
        const MachineRecord *r = nullptr;
        for (const MachineRecord &m : records)
            if (m.machine == host) r = &m;
        if (!r) throw Failure{"the job history holds no entry for " + host};
        std::printf("%s: %s, %s\n", host.c_str(), r->state.c_str(),
                    exitText(r->completionCode).c_str());
        const std::string out = fileText(site.dir + "/stdio/" + host + ".out");
        std::printf("  standard output:\n");
        if (out.empty())
            std::printf("    (none)\n");
        else
            printIndented(out);
    }

    section("The step's accounting as the job-queue daemon recorded it");
    const std::string scheddLog = site.log(1, "ScheddLog");
    // Two kinds of log line are picked: the step's accounting updates and the status update that
    // reports it COMPLETED.
    for (const std::string &line : linesOf(scheddLog))
        if (line.find("ACCT_UPDATE: Step " + id) != std::string::npos ||
            line.find("STATUS_UPDATE: Step " + id + " receiving status COMPLETED") !=
                std::string::npos)
            printIndented(line.substr(line.find(' ') + 1));
    std::printf("the step's record in host1's job history (%s):\n",
                (site.hostDir(1) + "/run/spool/history").c_str());
    for (const MachineRecord &r : records) {
        std::printf("    %s: user time %s, system time %s, maximum resident set %ld KB\n",
                    r.machine.c_str(), seconds(r.jobUsage.ru.ru_utime).c_str(),
                    seconds(r.jobUsage.ru.ru_stime).c_str(), r.jobUsage.ru.ru_maxrss);
        std::string events;
        for (const std::string &event : r.events) events += (events.empty() ? "" : ", ") + event;
        std::printf("      events: %s\n", events.empty() ? "(none)" : events.c_str());
    }
    // A second loop, so that the records of both machines are printed before a missing one ends
    // the run.
    for (const MachineRecord &r : records)
        if (r.events.empty()) throw Failure{"no accounting events of " + r.machine};
}

void stopCluster(standin::MultiHostSite &site) {
    section("SIGTERM to each master");
    // Host 1 goes last, so the job-queue daemon and the resource manager outlast the execution
    // daemons.
    for (int host : {3, 2, 1}) {
        const int status = site.stopMaster(host);
        std::printf("%s: Tarv_master ended with status %d\n", site.hostName(host).c_str(), status);
        // Hosts not yet stopped at this point are left to the removal of the site in main.
        if (status != 0) throw Failure{site.hostName(host) + "'s master did not end with 0"};
    }
}

// After a failure: where each host's daemons' logs end.
void showLogTails(const standin::MultiHostSite &site) {
    for (int host = 1; host <= 3; ++host)
        for (const char *name : {"MasterLog", "ScheddLog", "StartdLog", "StarterLog"}) {
            const std::vector<std::string> lines = linesOf(site.log(host, name));
            // A host has no lines in the log of a daemon it does not run, so such logs are passed
            // over.
            if (lines.empty()) continue;
            std::fprintf(stderr, "cluster demo: %s's %s ends with:\n", site.hostName(host).c_str(),
                         name);
            // Starts ten lines before the end: of 25 lines, at index 15. The size is compared
            // first because the subtraction is unsigned and would wrap for a shorter log.
            for (size_t i = lines.size() > 10 ? lines.size() - 10 : 0; i < lines.size(); ++i)
                std::fprintf(stderr, "    %s\n", lines[i].c_str());
        }
}

}  // namespace

// Runs the stages in order and turns their outcome into the exit status. A Failure from any of
// them skips the rest but still comes to the removal of the site, so failed and interrupted runs
// clean up as well. Other exception types are not caught here.
int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s USER\n", argv[0]);
        return 2;
    }
    // Comes before the site is built, so that a signal during the building sets the flag instead
    // of ending the process with the site half made.
    catchInterruptions();
    // Line buffering keeps the output in step with standard error even when it goes to a pipe or a
    // file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Held by pointer so that the site can be destroyed at a chosen point, before the check that
    // its directory is gone.
    auto site = std::make_unique<standin::MultiHostSite>(TARV_SAMPLE_CONFIG, threeHosts());
    // Asked before made(), so that a machine without namespaces counts as skipped (77) and not as
    // failed (1).
    if (site->namespacesRefused()) {
        std::printf("cluster demo: skipped: %s\n", site->why().c_str());
        return kExitSkipped;
    }
    int result = 0;
    try {
        // (A command the site ran may have failed from the interruption.)
        if (interrupted) throw Failure{"interrupted"};
        if (!site->made()) throw Failure{site->why()};
        startCluster(*site);
        const std::string id = runStep(*site, argv[1]);
        showStep(*site, id);
        stopCluster(*site);
    } catch (const Failure &f) {
        // The flag decides, not the text: an interruption may first show up as some other step's
        // failure. SIGTERM and SIGHUP give 130 as well, and no log tails are printed.
        if (interrupted) {
            std::fprintf(stderr, "cluster demo: interrupted\n");
            result = kExitInterrupted;
        } else {
            std::fprintf(stderr, "cluster demo: %s\n", f.what.c_str());
            showLogTails(*site);
            result = 1;
        }
    }
    // Every host's processes, the namespaces and the site's directory.
    const std::string dir = site->dir;
    // The path was copied just before because site->dir goes away with the site.
    site.reset();
    struct stat st {};
    // An empty path means there is no directory to look for.
    if (!dir.empty() && stat(dir.c_str(), &st) == 0) {
        std::fprintf(stderr, "cluster demo: the site's directory %s is left behind\n", dir.c_str());
        // A directory left behind turns success into 1 but does not replace an earlier 1 or 130.
        return result == 0 ? 1 : result;
    }
    if (result == 0) std::printf("\nthe hosts' processes, namespaces and directories are gone\n");
    return result;
}
