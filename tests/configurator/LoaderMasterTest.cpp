// Tarv_configurator against a real master whose configuration lives in a
// database (SQLite through unixODBC): the master opens its pool and
// serves the stored configuration's raw buffers (79); a loader on another
// machine builds its image of them (or hands them to its parent with -r),
// is registered, and -d deregisters it (224). A master that cannot reach
// the database does not start. The job-queue daemon the master starts
// opens the pool again when it reconfigures.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "configurator/RawBuffers.h"
#include "runtime/config/ConfigReport.h"
#include "runtime/config/ShmImage.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/config/ZqShmConfig.h"
#include "runtime/db/ConfigTables.h"
#include "testing/LogFileLines.h"
#include "testing/MasterClusterSite.h"
#include "testing/OdbcSite.h"
#include "testing/ReservedPort.h"
#include "tests/configurator/LoaderSite.h"

namespace {
using loader::LoaderSite;
using loader::Result;

bool has(const std::string &text, const std::string &needle) {
    return text.find(needle) != std::string::npos;
}

int waitForChild(pid_t pid) {
    int status = 0;
    for (int waited = 0; waited < 3000; ++waited) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0) return -1;
        usleep(10000);
    }
    return -1;
}

// Runs program with the cluster's master file; its exit status.
int runWithMasterFile(const std::string &masterFile, const std::vector<std::string> &args) {
    pid_t pid = fork();
    if (pid == 0) {
        setenv("TARV_CONFIG", masterFile.c_str(), 1);
        setenv("TARV_CFGLOC", "/nonexistent/Tarv.cfgloc", 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return waitForChild(pid);
}

class LoaderAgainstMaster : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!machine_.ready()) GTEST_SKIP() << machine_.why();
        if (!odbc_.ready()) GTEST_SKIP() << odbc_.why();
        ASSERT_GT(configPort_.port(), 0);
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        cluster_ = std::make_unique<standin::MasterClusterSite>(
            // The daemons' programs must be there; -n starts none of them.
            TARV_SAMPLE_CONFIG,
            std::map<std::string, std::string>{{"Tarv_master", TARV_MASTER},
                                               {"Tarv_negotiator", DAEMON_STANDIN},
                                               {"Tarv_schedd", TARV_SCHEDD},
                                               {"Tarv_startd", DAEMON_STANDIN},
                                               {"Tarv_starter", DAEMON_STANDIN},
                                               {"Tarv_resource_mgr", DAEMON_STANDIN}},
            std::map<std::string, std::string>{{"MASTER_CONFIG_PORT", std::to_string(configPort_.port())}});
        ASSERT_TRUE(cluster_->made());
        masterFile_ = cluster_->dir + "/Tarv.cfg";
        // The cluster's files into the database, and its machine's image of it.
        std::ofstream(masterFile_, std::ios::trunc)
            << "TarvUserid = root\nTarvGroupid = root\nTarvDB = " << odbc_.dsn() << "\n";
        ASSERT_EQ(runWithMasterFile(masterFile_, {ZQRCONFIG, "-i", "-q", "-f", cluster_->dir + "/Tarv_config"}), 0);

        machine_.write("services", "MasterConfigService " + std::to_string(configPort_.port()) + "/tcp\n");
        machine_.write("Tarv.cfg", "TarvConfigServer = 127.0.0.1\n");
        machine_.write("files.cfg", "TarvConfig = " + cluster_->dir + "/Tarv_config\n");
    }
    void TearDown() override {
        if (master_ > 0) {
            // The master runs as the child of the process started; that one
            // ends when the master does.
            std::ifstream children("/proc/" + std::to_string(master_) + "/task/" +
                                   std::to_string(master_) + "/children");
            for (int child = 0; children >> child;) kill(child, SIGTERM);
            waitForChild(master_);
        }
        DBConnectionPool::instance().terminate();
    }

    // The machine's image of the stored configuration.
    void makeSegment() { ASSERT_EQ(runWithMasterFile(masterFile_, {TARV_CONFIGURATOR}), 0); }

    // -n: no daemons are started; null: the configured ones.
    pid_t startMaster(const char *daemons = "-n") {
        pid_t pid = fork();
        if (pid == 0) {
            setenv("TARV_CONFIGURATOR", TARV_CONFIGURATOR, 1);
            setenv("TARV_CONFIG", masterFile_.c_str(), 1);
            setenv("TARV_LOG_DUMP_DIR", cluster_->dir.c_str(), 1);
            setenv("TARV_DAEMON_STANDIN_EVENTS", (cluster_->dir + "/events").c_str(), 1);
            setenv("TARV_DAEMON_STANDIN_DIR", cluster_->dir.c_str(), 1);
            execl(TARV_MASTER, "Tarv_master", "-q", "-f", daemons, nullptr);
            _exit(127);
        }
        return pid;
    }

    Result loader(const std::string &args) {
        return machine_.runIsolated("mount --bind \"$SERVICES\" /etc/services && \"$LOADER\" " + args,
                                    {{"SERVICES", machine_.dir() + "/services"}});
    }

    // The files' configuration: its image and its raw buffers.
    void ofFiles(ShmImage::Buffers &image, ShmImage::Buffers &raw) {
        auto *config = new ZqConfig;
        ConfigReport report;
        ASSERT_EQ(config->read((machine_.dir() + "/files.cfg").c_str(), report, ZqConfig::ReadFrom::Files), 0);
        string error;
        EXPECT_TRUE(ShmImage::encode(*config, ShmImage::kImageCommand, image, error));
        EXPECT_TRUE(RawBuffers::build(*config, raw, error)) << error.c_str();
        config->deallocate();
    }

    std::vector<string> registered() {
        string why;
        std::vector<string> hosts;
        EXPECT_EQ(DBConnectionPool::instance().init(odbc_.dsn().c_str(), 1, 1, why), 0) << why.c_str();
        {
            DBConnectionPool::Lease db = DBConnectionPool::instance().take(why);
            EXPECT_TRUE(db && ConfigTables::registeredHosts(*db.get(), hosts, why)) << why.c_str();
        }
        DBConnectionPool::instance().terminate();
        return hosts;
    }

    LoaderSite machine_;  // the IPC namespace, and the loader's other machine
    standin::OdbcSite odbc_{"tarvdb_master"};
    standin::ReservedPort configPort_;
    std::unique_ptr<standin::MasterClusterSite> cluster_;
    std::string masterFile_;
    pid_t master_ = -1;
};

TEST_F(LoaderAgainstMaster, TheMasterServesTheStoredConfigurationAndKeepsItsHostList) {
    makeSegment();
    master_ = startMaster();
    const std::string log = cluster_->log("MasterLog");
    ASSERT_TRUE(waitFor(log, "NOT Starting")) << "the master is up";
    ShmImage::Buffers image, raw;
    ofFiles(image, raw);

    Result r = loader("");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "Receiving count of raw buffers = 8 from 127.0.0.1.\n")) << r.err;
    ZqShmConfig reader(machine_.firstKey(), ZqShmConfig::kReader);
    ShmImage::Buffers served;
    uint64_t stamp = 0;
    string why;
    ASSERT_TRUE(reader.readImage(served, stamp, why)) << why.c_str();
    EXPECT_EQ(served, image);
    const std::vector<string> hosts = registered();
    // The loader's machine as its connection proved it (the sample
    // configuration's machine of 127.0.0.1).
    ASSERT_EQ(hosts, std::vector<string>{"localhost"});

    // -r: the same buffers go to the loader's parent.
    r = loader("-r");
    ASSERT_EQ(r.status, 0) << r.err;
    int fd = open((machine_.dir() + "/.out").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ShmImage::Buffers handed;
    ASSERT_TRUE(RawBuffers::receiveFromChild(fd, handed, why)) << why.c_str();
    close(fd);
    EXPECT_EQ(handed, raw);

    r = loader("-d");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "Sending deregister transaction to config host\n")) << r.err;
    for (int i = 0; i < 500 && !registered().empty(); ++i) usleep(10000);
    EXPECT_TRUE(registered().empty()) << "deregistered";
    EXPECT_EQ(countOf(log, "not configured to use a database"), 0);
    EXPECT_EQ(countOf(log, "could not be"), 0);
}

TEST_F(LoaderAgainstMaster, AMasterThatCannotReachTheDatabaseDoesNotStart) {
    makeSegment();
    // The data source now names a database that cannot be opened.
    std::ofstream(odbc_.dir() + "/odbc.ini", std::ios::trunc)
        << "[" << odbc_.dsn() << "]\nDriver = TarvSQLite\nDatabase = /nonexistent/dir/tarv.db\n";
    master_ = startMaster();
    EXPECT_GE(waitForChild(master_), 0);
    master_ = -1;
    const std::string log = cluster_->log("MasterLog");
    EXPECT_EQ(countOf(log, "The database connection pool for \"" + odbc_.dsn() + "\" cannot be initialized"), 1);
    EXPECT_EQ(countOf(log, "Shutdown completed, exit status 1."), 1);
    EXPECT_EQ(countOf(log, "NOT Starting"), 0);
}

TEST_F(LoaderAgainstMaster, TheJobQueueDaemonReopensThePoolWhenItReconfigures) {
    makeSegment();
    pid_t caller = startMaster(nullptr);
    ASSERT_EQ(waitForChild(caller), 128 + SIGKILL) << "released once ready";
    const std::string scheddLog = cluster_->log("ScheddLog");
    ASSERT_TRUE(waitFor(scheddLog, "Listening on stream port"));
    const int schedd = cluster_->pidOf("Tarv_schedd");
    ASSERT_GT(schedd, 0);
    EXPECT_EQ(countOf(scheddLog, "Re-initialized DBConnectionPool."), 0) << "only on a reconfiguration";
    ASSERT_EQ(kill(schedd, SIGHUP), 0);
    EXPECT_TRUE(waitFor(scheddLog, "Re-initialized DBConnectionPool."));
    EXPECT_EQ(countOf(scheddLog, "cannot be re-initialized"), 0);
    // The master, the daemons' parent, ends them as it ends.
    std::ifstream status("/proc/" + std::to_string(schedd) + "/status");
    int master = -1;
    for (std::string line; std::getline(status, line);)
        if (line.rfind("PPid:", 0) == 0) master = std::atoi(line.c_str() + 5);
    ASSERT_GT(master, 1);
    ASSERT_EQ(kill(master, SIGTERM), 0);
    EXPECT_EQ(waitForChild(master), 0);
}

TEST_F(LoaderAgainstMaster, AMasterStartingWithoutASegmentHasTheLoaderMakeIt) {
    const int key = static_cast<int>(ftok(masterFile_.c_str(), 1));
    ASSERT_EQ(LoaderSite::segmentOf(key), -1);
    master_ = startMaster();
    const std::string log = cluster_->log("MasterLog");
    ASSERT_TRUE(waitFor(log, "NOT Starting")) << "the master is up";
    EXPECT_GE(LoaderSite::segmentOf(key), 0);
    EXPECT_EQ(countOf(log, "The configuration could not be read"), 0);
    // It serves the configuration it read.
    Result r = loader("");
    EXPECT_EQ(r.status, 0) << r.err;
}
}  // namespace
