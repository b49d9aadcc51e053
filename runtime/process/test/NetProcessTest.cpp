// The frame's log set-up from the hooks, the command line it reads, and
// the listeners' state word.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "runtime/base/Log.h"
#include "runtime/net/ListenInfo.h"
#include "runtime/process/ApiProcess.h"
#include "runtime/process/ZqNetProcess.h"

namespace {
// Drives the process frame through overridden hooks and reads back the results. LoggingProcess
// supplies the log name, debug flags, size limits and truncation, and init_printer builds from
// them the printer that dprintfx writes to. That default printer is shared by the whole process,
// so the log test takes it down before deleting its directory. The single-threaded mode is shared
// too: it is on once an ApiProcess exists and off again once a LoggingProcess is made, so the port
// test creates them in that order. The listener test needs no process object and opens real
// sockets.
class LoggingProcess : public ZqNetProcess {
  public:
    LoggingProcess() : ZqNetProcess(1) {}
    void form_logfilename(string &name) override { name = path; }
    uint64_t get_debugflags() override { return D::ALWAYS | D::LOCKS; }
    long get_max_log_size() override { return 400; }
    int get_max_logbuffer_size() override { return 50; }
    int get_trunc_on_open() override { return truncate; }
    string path;
    int truncate = 1;
};

// A file that cannot be opened reads as empty, so a check that some text is absent proves
// something only beside one that other text is present.
std::string contents(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(NetProcess, TheLogFileFollowsTheHooks) {
    char dir[] = "/tmp/frame-log-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string log = std::string(dir) + "/daemon.log";
    // The temporary stream closes at the end of this statement, so the old text is on disk before
    // init_printer opens the log.
    std::ofstream(log) << "left from before\n";
    LoggingProcess p;
    p.path = log.c_str();
    p.init_printer(1);
    dprintfx(D::LOCKS, "a lock line\n");
    dprintfx(D::JOBFLOW, "a line of a category that is off\n");
    std::string text = contents(log);
    EXPECT_EQ(text.find("left from before"), std::string::npos);  // truncated on open
    EXPECT_NE(text.find("a lock line"), std::string::npos);
    EXPECT_EQ(text.find("category that is off"), std::string::npos);
    // Past the maximum size the log moves to ".old" and starts again.
    for (int i = 0; i < 20; ++i) dprintfx(D::ALWAYS, "line %d of some length to fill the log\n", i);
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    // The twenty lines hold 770 characters of text alone (ten of 38 and ten of 39, newlines
    // included), so the limit of 400 is passed at least once and this file holds only what
    // followed the last move.
    EXPECT_LE(st.st_size, 400);
    EXPECT_EQ(stat((log + ".old").c_str(), &st), 0);
    // The log buffer is written beside the log.
    EXPECT_EQ(p.dumpLogBuffer(), 0);
    EXPECT_NE(contents(log + ".buffer").find("line 19"), std::string::npos);
    Printer::setDefPrinter(nullptr);
    std::string cmd = std::string("rm -rf ") + dir;
    EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST(NetProcess, TheCommandLineGivesTheCommunicationAndCoreDirectories) {
    LoggingProcess p;
    // The last -c has no value after it: parsing must stop at the eighth argument, report no error
    // and keep /var/comm from the earlier -c.
    const char *args[] = {"daemon", "-f", "-x", "-c", "/var/comm", "-C", "/var/core", "-c"};
    EXPECT_EQ(p.initialize(8, const_cast<char **>(args)), 0);
    EXPECT_TRUE(p.foreground());
    EXPECT_EQ(p.commDirectory(), "/var/comm");
    EXPECT_EQ(p.coreDirectory(), "/var/core");

    class Configured : public LoggingProcess {
      public:
        // q is given no command line, so commDirectory() has only this hook to take its answer
        // from.
        string clusterCommDirectory() override { return string("/configured"); }
    } q;
    EXPECT_EQ(q.commDirectory(), "/configured");
}

TEST(NetProcess, DefaultPortsAndTheCommandProcessSettings) {
    {
        ApiProcess api;
        EXPECT_TRUE(NetProcess::singleThreaded());
        EXPECT_EQ(api.get_max_log_size(), 65536);
        EXPECT_EQ(api.get_max_logbuffer_size(), 0);
        EXPECT_STREQ(api.myName(), "ZqNetProcess");
    }
    // A daemon's process object puts the timers and children back on
    // threads of their own (for the tests that follow in this process).
    LoggingProcess p;
    EXPECT_FALSE(NetProcess::singleThreaded());
    EXPECT_EQ(p.daemonPort(ZQ_ROUTE_SCHEDD, ZQ_SOCKET_STREAM), 9605);
    EXPECT_EQ(p.daemonPort(ZQ_ROUTE_STARTD, ZQ_SOCKET_STREAM), 9611);
    // The port depends on the socket type as well as the daemon kind: the same kind has 9611 for
    // streams and 9615 for datagrams.
    EXPECT_EQ(p.daemonPort(ZQ_ROUTE_STARTD, ZQ_SOCKET_DGRAM), 9615);
    EXPECT_EQ(p.daemonPort(ZQ_ROUTE_MASTER, ZQ_SOCKET_DGRAM), 9617);
    EXPECT_EQ(p.daemonPort(ZQ_ROUTE_RESMGR, ZQ_SOCKET_STREAM), 9618);
    EXPECT_EQ(p.daemonPort(ZQ_ROUTE_REGMGR, ZQ_SOCKET_STREAM), 9680);
    EXPECT_EQ(p.daemonPort(ZQ_ROUTE_CM, ZQ_SOCKET_STREAM), 0);
    EXPECT_EQ(p.statusUpdateAck(17, nullptr), 17);
    // A manager that is not known refuses what is queued to it.
    EXPECT_EQ(p.centralManager(), "");
    class Nothing : public OutboundTransAction {
      public:
        Nothing() : OutboundTransAction(22, ZQ_SOCKET_STREAM) {}
        void do_command() override {}
    } t;
    // t lives on the stack, so the test holds a reference of its own; a count of 1 after the
    // refusal shows that the queue kept none.
    t.get_ref("test");
    EXPECT_EQ(p.queueNegotiator(&t), 0);
    EXPECT_EQ(t.display_ref(), 1);
}

TEST(ListenInfo, TheStateWordIsCancelledOnceAndIdentitiesNameTheListener) {
    InetListenInfo inet(0, nullptr);
    inet.address = "127.0.0.1";
    EXPECT_EQ(inet.state(), ListenInfo::kNotStarted);
    ASSERT_EQ(inet.open(), 0);
    EXPECT_GT(inet.port(), 0);
    EXPECT_EQ(inet.identity(), string("port ") + string(inet.port()));
    // The swap succeeds only from the expected state, so this also shows that open() leaves the
    // word at kNotStarted.
    EXPECT_TRUE(inet.compare_and_swap(ListenInfo::kNotStarted, ListenInfo::kListening));
    EXPECT_TRUE(inet.cancel());
    EXPECT_FALSE(inet.cancel());
    EXPECT_EQ(inet.state(), ListenInfo::kCancelled);

    UnixListenInfo local("/tmp/frame-listen-test.sock");
    EXPECT_EQ(local.identity(), "path /tmp/frame-listen-test.sock");
    ASSERT_EQ(local.open(), 0);
    struct stat st;
    ASSERT_EQ(stat("/tmp/frame-listen-test.sock", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A file that is not a socket is never replaced.
    std::ofstream("/tmp/frame-listen-test.file") << "x";
    UnixListenInfo onFile("/tmp/frame-listen-test.file");
    EXPECT_EQ(onFile.open(), -EEXIST);
    unlink("/tmp/frame-listen-test.file");
}
}  // namespace
