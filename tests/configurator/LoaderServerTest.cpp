// Tarv_configurator with the configuration from a master's configuration
// service (a stand-in answering RawCfgCmd 79 with the raw buffers of the
// site's files): the image is the files' image; the service's refusals,
// a short count and a cut reply fail the refresh with 8; a dead server is
// passed over; -d sends DeregisterHostCmd (224). The service's port comes
// from the services database, bind-mounted for the loader alone.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "configurator/RawBuffers.h"
#include "runtime/config/ConfigReport.h"
#include "runtime/config/ShmImage.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/config/ZqShmConfig.h"
#include "testing/ReservedPort.h"
#include "tests/configurator/LoaderSite.h"

namespace {
using loader::LoaderSite;
using loader::Result;

bool has(const std::string &text, const std::string &needle) {
    return text.find(needle) != std::string::npos;
}

class LoaderFromServer : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!site_.ready()) GTEST_SKIP() << site_.why();
        ASSERT_GT(port_.port(), 0);
        ASSERT_GT(dead_.port(), 0);
        site_.writeConfiguration();
        auto *config = new ZqConfig;
        ConfigReport report;
        ASSERT_EQ(config->read(site_.masterFile().c_str(), report, ZqConfig::ReadFrom::Files), 0);
        string error;
        ASSERT_TRUE(ShmImage::encode(*config, ShmImage::kImageCommand, image_, error));
        ShmImage::Buffers raw;
        ASSERT_TRUE(RawBuffers::build(*config, raw, error)) << error.c_str();
        config->deallocate();
        int fd = open((site_.dir() + "/raw").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(RawBuffers::sendToParent(fd, raw, error)) << error.c_str();
        close(fd);
        site_.write("services", "MasterConfigService " + std::to_string(port_.port()) + "/tcp\n");
        // Replaces the master file that writeConfiguration() made, so the loader finds a server
        // list there and no TarvConfig line. This must follow the read above, which still needs
        // the local files. The file is truncated in place and keeps its inode, so firstKey() stays
        // the same.
        site_.write("Tarv.cfg", "TarvConfigServer = 127.0.0.1\n");
    }
    void TearDown() override {
        // A pid of -1 must never reach kill(), which would then signal every process it may. The
        // guard also covers a skipped test, where no service was started.
        if (standin_ > 0) {
            kill(standin_, SIGTERM);
            waitpid(standin_, nullptr, 0);
        }
    }

    void startService(const char *mode) {
        standin_ = fork();
        if (standin_ == 0) {
            execl(CONFIG_SERVICE_STANDIN, "config_service_standin", "-p",
                  std::to_string(port_.port()).c_str(), "-o", site_.dir().c_str(), "-b",
                  (site_.dir() + "/raw").c_str(), "-m", mode, nullptr);
            // Reached only when execl fails. The child must not return into the test framework,
            // whose state it shares a copy of.
            _exit(127);
        }
        // Polls for up to 30 seconds (3000 times 10 ms). An events file that does not exist yet
        // reads as empty, so the first rounds simply find nothing.
        for (int i = 0; i < 3000 && !has(site_.read("events"), "ready"); ++i) usleep(10000);
        ASSERT_TRUE(has(site_.read("events"), "ready")) << "the service listens";
    }

    Result loader(const std::string &args) {
        // The bind mount lives in the mount namespace of this one run, so the machine's own
        // services file is untouched. With && a failed mount skips the loader and its status
        // becomes the result.
        return site_.runIsolated("mount --bind \"$SERVICES\" /etc/services && \"$LOADER\" " + args,
                                 {{"SERVICES", site_.dir() + "/services"}});
    }

    LoaderSite site_;
    standin::ReservedPort port_, dead_;
    pid_t standin_ = -1;
    ShmImage::Buffers image_;
};

TEST_F(LoaderFromServer, TheImageIsTheOneTheServiceHolds) {
    startService("ok");
    // The first server listed does not answer: the next one is asked.
    site_.write("Tarv.cfg", "TarvConfigServer = 127.0.0.2 127.0.0.1\n");
    Result r = loader("");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "There are 2 machine(s).\n")) << r.err;
    EXPECT_TRUE(has(r.err, "Receiving count of raw buffers = 8 from 127.0.0.1.\n")) << r.err;
    // This works from the test process because runIsolated() makes new process and mount
    // namespaces but leaves the IPC namespace shared with the test.
    ZqShmConfig reader(site_.firstKey(), ZqShmConfig::kReader);
    ShmImage::Buffers buffers;
    uint64_t stamp = 0;
    string why;
    ASSERT_TRUE(reader.readImage(buffers, stamp, why)) << why.c_str();
    EXPECT_EQ(buffers, image_);
    // The same bytes again: the segment is up to date.
    const unsigned written = LoaderSite::sequenceOf(site_.firstKey());
    ASSERT_EQ(loader("").status, 0);
    EXPECT_EQ(LoaderSite::sequenceOf(site_.firstKey()), written);

    r = loader("-d");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "Sending deregister transaction to config host\n")) << r.err;
    for (int i = 0; i < 3000 && !has(site_.read("events"), "deregister"); ++i) usleep(10000);
    EXPECT_TRUE(has(site_.read("events"), "deregister"));
}

TEST_F(LoaderFromServer, AReplyWithoutTheBuffersFailsTheRefresh) {
    struct Case {
        const char *mode;
        const char *says;
        const char *fails;
    } cases[] = {
        {"nodb", "Tarvex on 127.0.0.1 is not configured to use a database.\n",
         "Failed read configuration data from all raw configuration buffers.\n"},
        {"seven", "Receiving count of raw buffers = 7 from 127.0.0.1.\n",
         "Failed read configuration data from all raw configuration buffers.\n"},
        {"cut", "Error receiving raw buffer from 127.0.0.1.\n",
         "Failed to get configuration data from any configuration server.\n"},
    };
    for (const Case &c : cases) {
        startService(c.mode);
        Result r = loader("");
        EXPECT_EQ(r.status, 8) << c.mode << ": " << r.err;
        EXPECT_TRUE(has(r.err, c.says)) << c.mode << ": " << r.err;
        EXPECT_TRUE(has(r.err, c.fails)) << c.mode << ": " << r.err;
        // modeOf() answers -1 when there is no segment, so this also shows that the segment
        // exists.
        EXPECT_EQ(LoaderSite::modeOf(site_.firstKey()), 0700) << "no image was written";
        // The framework calls TearDown() once more at the end of the test. Resetting standin_
        // keeps that call from signalling a pid that has already been reaped.
        TearDown();
        standin_ = -1;
        site_.write("events", "");
    }
}

TEST_F(LoaderFromServer, NoServerAnswers) {
    Result r = loader("");
    EXPECT_EQ(r.status, 8);
    EXPECT_TRUE(has(r.err, "No server could be used to retrieve configuration data.\n")) << r.err;
}
}  // namespace
