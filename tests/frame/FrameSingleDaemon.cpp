// A single-threaded program on the frame (ZqSingleNetProcess): it answers
// Echo (50) and Spawn (53) as frame_test_daemon does, arms a one-shot
// timer and an interval timer, and logs on which thread every callback ran, so that the tests can
// see the dispatcher doing all the work on the main thread.
//
// Options: -a address, -p port, -o directory (events file "events").
// Signals: SIGHUP and SIGUSR1 are logged; SIGTERM ends the program with 0.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "runtime/net/CommandDriver.h"
#include "runtime/net/CommandTable.h"
#include "runtime/process/Process.h"
#include "runtime/process/SingleThread.h"
#include "runtime/process/Timer.h"
#include "runtime/process/ZqSingleNetProcess.h"
#include "testing/TestDaemonSupport.h"
#include "tests/frame/FrameTestDaemon.h"

namespace {
string outputDir = ".";

void event(const string &line) {
    appendEvent(outputDir,
                string::format("%s on thread %d", line.c_str(), Thread::origin_thread()->number()));
}

class EchoIn : public IntRequestIn {
  public:
    using IntRequestIn::IntRequestIn;

  protected:
    int answer(int v) override {
        event(string::format("echo %d", v));
        return send_ack(v + 1);
    }
};

class LoggedChild : public Process {
  protected:
    void terminated() override {
        int st = waitStatus();
        event(string::format("child %d exit %d", static_cast<int>(pid()),
                             WIFEXITED(st) ? WEXITSTATUS(st) : -1));
    }
};

std::vector<std::unique_ptr<LoggedChild>> &children() {
    static std::vector<std::unique_ptr<LoggedChild>> all;
    return all;
}

class SpawnIn : public IntRequestIn {
  public:
    using IntRequestIn::IntRequestIn;

  protected:
    // Spawns a shell that exits with code; answers its pid.
    int answer(int code) override {
        // Kept until the process ends: the dispatcher reports on it later.
        children().push_back(std::make_unique<LoggedChild>());
        string script = string::format("exit %d", code);
        return send_ack(
            children().back()->spawnl(nullptr, "/bin/sh", "sh", "-c", script.c_str(), nullptr));
    }
};

class TimerEvent : public SynchronizationEvent {
  public:
    void post_ready() override { event("timer fired"); }
};

// Runs once and stops itself.
class OnceTimer : public IntervalTimer {
  public:
    ~OnceTimer() override { stop(); }

  protected:
    void do_action() override {
        update_interval(0);
        event("interval action ran");
    }
};

class FrameSingleDaemon : public ZqSingleNetProcess {
  public:
    FrameSingleDaemon() : ZqSingleNetProcess(2) {}

    int initialize(int argc, char **argv) override {
        int rc = ZqSingleNetProcess::initialize(argc, argv);
        for (int i = 1; i + 1 < argc; ++i) {
            string opt = argv[i];
            if (opt == "-a") address_ = argv[i + 1];
            if (opt == "-p") port_ = atoi(argv[i + 1]);
            if (opt == "-o") outputDir = argv[i + 1];
        }
        CommandTable &table = CommandTable::instance();
        table.registerCommand(FrameTest::kEcho, "Echo", CommandDriver<EchoIn>::run);
        table.registerCommand(FrameTest::kSpawn, "Spawn", CommandDriver<SpawnIn>::run);
        return rc;
    }
    void config() override {
        ZqSingleNetProcess::config();
        timer_.enable(50, &timerEvent_);
        intervalTimer_.update_interval(50);
    }
    void set_sigs() override {
        registerSignal(SIGHUP);
        registerSignal(SIGUSR1);
        registerSignal(SIGTERM);
    }
    void startThreads() override {
        ZqSingleNetProcess::startThreads();
        event(string::format("ready %d", streamListener().port()));
    }
    void handleSighup() override { event("hup"); }
    void handleSigusr1() override { event("usr1"); }
    void handleSigterm() override {
        event("term");
        shutdown();
    }
    int netprocessStreamPort() override { return port_; }
    string netprocessAddress() override { return address_; }

  private:
    string address_ = "127.0.0.1";
    int port_ = 0;
    Timer timer_;
    TimerEvent timerEvent_;
    OnceTimer intervalTimer_;
};
}  // namespace

int main(int argc, char **argv) {
    auto *daemon = new FrameSingleDaemon;
    int rc = daemon->main(argc, argv);
    delete daemon;
    return rc;
}
