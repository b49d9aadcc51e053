// The configuration error number of a thread: each thread has its own,
// set by the freezer operations that fail and read by the starter launch.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "runtime/process/ZqNetProcessSpecific.h"
#include "startd/Startd.h"
#include "testing/LogCapture.h"

namespace {
namespace fs = std::filesystem;

TEST(CfgErrno, EachThreadHasItsOwnNumberFromMinusOne) {
    LogCapture log(0x20000);
    int first = 0, afterSet = 0, other = 0;
    std::thread a([&] {
        first = Startd::cfgErrno();
        Startd::cfgErrno(13);
        afterSet = Startd::cfgErrno();
        std::thread b([&] { other = Startd::cfgErrno(); });
        b.join();
    });
    a.join();
    EXPECT_EQ(first, -1);
    EXPECT_EQ(afterSet, 13);
    EXPECT_EQ(other, -1);
    EXPECT_TRUE(log.has("setting cfgErrno() to 13\n"));
}

TEST(CfgErrnoDeathTest, AThreadWithoutItsRecordEndsTheProcess) {
    EXPECT_DEATH(
        {
            ZqNetProcessSpecific::_allocFcn = nullptr;
            std::thread t([] { Startd::cfgErrno(); });
            t.join();
        },
        "static int Startd::cfgErrno\\(\\),could not find the running thread");
}

// A state command that fails records the failing call's errno; one that
// succeeds leaves the number as it was.
TEST(CfgErrno, AFailedFreezerCommandRecordsItsErrno) {
    const fs::path dir = fs::temp_directory_path() / ("cfg-errno-" + std::to_string(getpid()));
    fs::create_directories(dir / "group");
    std::ofstream(dir / "freezer.state") << "THAWED\n";
    struct Case {
        const char *name;
        fs::path path;
        bool sent;
        int cfgErrno;
    } cases[] = {
        {"a group that is not there", dir / "gone" / "freezer.state", false, ENOENT},
        {"a directory in the file's place", dir / "group", false, EISDIR},
        {"a state file that takes the command", dir / "freezer.state", true, -5},
    };
    Startd daemon(1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Startd::cfgErrno(-5);
        const int rc =
            daemon.send_process_tracking_cmd(string(c.path.string().c_str()), "THAWED", 5);
        EXPECT_EQ(rc > 0, c.sent) << rc;
        EXPECT_EQ(Startd::cfgErrno(), c.cfgErrno);
    }
    fs::remove_all(dir);
}
}  // namespace
