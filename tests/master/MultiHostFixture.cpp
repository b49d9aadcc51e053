/*
 * Starts a site of numbered hosts for each test and gives tests the steps they share: submitting a
 * job, running a step on every execution host, sending orders down its tree and reading its
 * dispatch time from a log. makeSite sets user_, site_ and keep_ and waits for the daemons; the
 * other methods work through site_ and need it to have succeeded. The id that startTreeStep
 * returns is what the kill, dispatch time and tree order methods take.
 */
#include "tests/master/MultiHostFixture.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include "runtime/security/test/SecurityTestUsers.h"
#include "testing/LogFileLines.h"

namespace multihost {

// A file that cannot be opened gives an empty string, just as an empty one does, so comparing with
// "" also holds for a file that was never created.
std::string fileText(const std::string &path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

standin::MultiHostShape hostsOf(int hosts) {
    standin::MultiHostShape shape;
    shape.hosts = hosts;
    shape.programs = {{"Tarv_master", TARV_MASTER},   {"Tarv_schedd", TARV_SCHEDD},
                      {"Tarv_startd", TARV_STARTD},   {"Tarv_starter", TARV_STARTER},
                      {"Tarv_resource_mgr", TARV_RESMGR}, {"Tarv_negotiator", CM_STANDIN},
                      {"zqcheckpriv", ZQCHECKPRIV}};
    // Callers change single entries of this map afterwards; setting a key again replaces its whole
    // flag list.
    shape.overrides = {{"SCHEDD_DEBUG", "D_JOBFLOW"}, {"STARTD_DEBUG", "D_JOBFLOW D_HIERARCHICAL"}};
    return shape;
}

KeepSiteOnFailure::~KeepSiteOnFailure() {
    // An empty dir means there is no directory to keep.
    if (!::testing::Test::HasFailure() || site.dir.empty()) return;
    site.keep = true;
    std::fprintf(stderr, "The site is kept: each host's logs are in %s/hostN/run/log\n",
                 site.dir.c_str());
}

void MultiHostCluster::makeSite() {
    // A test may call makeSite again. Without this, the new site would be built while the old one
    // still exists, and keep_ would refer to a destroyed site.
    TearDown();
    TestUsers &users = TestUsers::get();
    if (!users.made) GTEST_SKIP() << users.why;
    user_ = users.first;
    site_ = std::make_unique<standin::MultiHostSite>(TARV_SAMPLE_CONFIG, shape());
    if (site_->namespacesRefused()) GTEST_SKIP() << "no multi-host site here: " << site_->why();
    // The temporary copied here is destroyed at once, which has no effect as long as no failure is
    // recorded.
    keep_ = std::make_unique<KeepSiteOnFailure>(KeepSiteOnFailure{*site_});
    ASSERT_TRUE(site_->made()) << site_->why();
    ASSERT_TRUE(site_->startMasters()) << site_->why();
    const std::string masterLog = site_->log(1, "MasterLog");
    // The master's line shows only that a daemon was launched; the waits further down look in the
    // daemons' own logs for signs that they are ready.
    for (const char *daemon : {"Tarv_negotiator", "Tarv_schedd", "Tarv_resource_mgr"})
        ASSERT_TRUE(waitFor(masterLog, std::string(daemon) + " started, pid = ")) << daemon;
    for (int host = 2; host <= hosts_; ++host)
        ASSERT_TRUE(waitFor(site_->log(host, "StartdLog"), "Listening on stream port")) << host;
    ASSERT_TRUE(waitFor(scheddLog(), "Setting job key range to"));
    ASSERT_TRUE(waitFor(events(), "ready"));
}

void MultiHostCluster::TearDown() {
    keep_.reset();
    site_.reset();
}

std::string MultiHostCluster::submit(const std::vector<std::string> &program) {
    // program must hold at least the path. {"/bin/x", "a", "b"} ends in --arg a --arg b, one flag
    // for each argument.
    std::vector<std::string> options = {"--program", program[0], "--stdio",
                                        site_->dir + "/stdio"};
    for (size_t i = 1; i < program.size(); ++i) {
        options.push_back("--arg");
        options.push_back(program[i]);
    }
    int status = -1;
    std::vector<std::string> lines =
        site_->submitAs(SUBMIT_STANDIN, user_, options, {user_, "1", "0", "0", "1"}, &status);
    std::string word, job;
    if (status != 0 || lines.size() != 1 || !(std::istringstream(lines[0]) >> word >> job))
        return std::string();
    return job;
}

std::vector<std::string> TreeCluster::stepMachines() const {
    std::vector<std::string> machines;
    for (int host = 2; host <= hosts_; ++host) machines.push_back(site_->hostName(host));
    return machines;
}

std::string TreeCluster::startTreeStep(const std::string &body) {
    const std::string script = site_->dir + "/job.sh";
    // The hosts append to one shared file, so each leaves its own line and none overwrites
    // another's.
    std::ofstream(script) << "#!/bin/sh\necho \"ran on $(hostname)\" >> " << ran() << "\n"
                          << body;
    if (chmod(script.c_str(), 0755) != 0) return std::string();
    site_->placeNextJob(stepMachines());
    const std::string job = submit({script});
    if (job.empty()) return std::string();
    // The submission alone does not show that the step runs, so each host's line is awaited; a
    // host that never writes one makes the result empty.
    for (int host = 2; host <= hosts_; ++host)
        if (!waitFor(ran(), "ran on " + site_->hostName(host))) return std::string();
    return job + ".0";
}

bool TreeCluster::killFromTheJobQueueDaemon(const std::string &id) {
    // The log is awaited only if the notice was sent with exit status 0.
    return site_->runOn(3, {STEP_NOTICE, "host1", id, "the master task failed"}) == 0 &&
           waitFor(scheddLog(), "Received MPICH terminate message the master task failed");
}

long long TreeCluster::dispatchTimeOf(const std::string &id, int host) const {
    const std::string mark = "JOB_START: Step " + id + " (dispatched at ";
    for (const std::string &line : linesOf(site_->log(host, "StartdLog"))) {
        const size_t at = line.find(mark);
        if (at == std::string::npos) continue;
        // Zeroed because strptime sets only the fields its format names.
        struct tm parts {};
        if (!strptime(line.c_str() + at + mark.size(), "%a %b %d %H:%M:%S %Y", &parts)) return 0;
        // Lets mktime work out whether daylight saving applies; the zero from above would mean
        // standard time and could shift the result by an hour.
        parts.tm_isdst = -1;
        return static_cast<long long>(mktime(&parts));
    }
    return 0;
}

bool TreeCluster::treeOrder(const std::string &id, int code,
                            const std::vector<std::string> &options,
                            const std::vector<std::string> &machines) {
    // Taken from host2's log, the default host. The order carries this time beside the step id, so
    // without it nothing is sent.
    const long long dispatched = dispatchTimeOf(id);
    if (dispatched == 0) return false;
    std::vector<std::string> argv = {TREE_ORDER, id, std::to_string(dispatched),
                                     std::to_string(code)};
    argv.insert(argv.end(), options.begin(), options.end());
    const std::vector<std::string> to = machines.empty() ? stepMachines() : machines;
    // The machines come last, after the options, and their order is kept because a node's place in
    // the list decides its place in the tree.
    argv.insert(argv.end(), to.begin(), to.end());
    return site_->runOn(1, argv) == 0;
}

}  // namespace multihost
