// The job-queue daemon's exit(int): the status given becomes the process's
// exit status, and a non-zero one writes the log buffer out first. The
// daemon object runs in a child of the test, configured as a daemon is.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/base/Log.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/process/NetProcess.h"
#include "schedd/LmDaemon.h"
#include "testing/ReservedPort.h"

namespace {
std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits up to 30 s for the child; its exit status, or -1.
int exitStatusOf(pid_t child) {
    for (int waited = 0; waited < 3000; ++waited) {
        int status = 0;
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        usleep(10000);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -1;
}

TEST(ScheddExit, AnExitStatusIsKeptAndANonZeroOneWritesTheLogBuffer) {
    char pattern[] = "/tmp/schedd-exit-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    ASSERT_EQ(mkdir((dir + "/spool").c_str(), 0700), 0);
    // Nobody listens on the managers' ports: the shutdown notices give up.
    standin::ReservedPort collector, resmgr, negotiator;
    std::ofstream(dir + "/Tarv.cfg") << "TarvConfig = Tarv_config\n";
    std::ofstream(dir + "/Tarv_admin")
        << "localhost: type = machine\n    alias = $(HOST)\n127.0.0.1: type = machine\n";
    std::ofstream(dir + "/Tarv_config")
        << "SPOOL = " << dir << "/spool\nSCHEDD_LOG = " << dir << "/ScheddLog\n"
        << "ADMIN_FILE = " << dir << "/Tarv_admin\nSCHEDD_LOG_BUFFER = 200\n"
        << "SCHEDD_DEBUG = 0x100000\nMACHINE_AUTHENTICATION_OFF = true\n"
        << "CENTRAL_MANAGER_LIST = 127.0.0.1\nRESOURCE_MGR_LIST = 127.0.0.1\n"
        << "NEGOTIATOR_STREAM_PORT = " << negotiator.port() << "\n"
        << "COLLECTOR_DGRAM_PORT = " << collector.port() << "\n"
        << "RESOURCE_MGR_PORT = " << resmgr.port() << "\n";

    for (int status : {0, 3}) {
        SCOPED_TRACE(status);
        std::remove((dir + "/ScheddLog").c_str());
        std::remove((dir + "/ScheddLog.buffer").c_str());
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            setenv("TARV_CONFIG", (dir + "/Tarv.cfg").c_str(), 1);
            signal(SIGPIPE, SIG_IGN);
            auto *daemon = new LmDaemon(1);
            NetProcess::theNetProcess = daemon;
            setLocalRouteKind(daemon->transactionOrigin());
            daemon->init_params();
            dprintfx(D::ALWAYS, "The line before the exit.\n");
            daemon->exit(status);
            _exit(99);  // exit never returns
        }
        EXPECT_EQ(exitStatusOf(child), status);
        EXPECT_NE(readFile(dir + "/ScheddLog").find("Shutdown completed. Exiting now."),
                  std::string::npos);
        const std::string buffer = readFile(dir + "/ScheddLog.buffer");
        if (status != 0)
            EXPECT_NE(buffer.find("The line before the exit."), std::string::npos);
        else
            EXPECT_EQ(buffer, "");
    }
    EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}
}  // namespace
