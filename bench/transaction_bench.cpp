// Small acknowledged transactions (Echo: one int each way) from this
// process to a frame_test_daemon over loopback: 100,000 through one machine
// queue that keeps its connection, and 100,000 each on a connection of its
// own. TARVEX_BENCH_TRANSACTIONS overrides the count.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>

#include "runtime/net/Connection.h"
#include "runtime/net/MachineQueue.h"
#include "runtime/net/Socket.h"
#include "runtime/process/Process.h"
#include "runtime/sync/Semaphore.h"
#include "tests/frame/FrameTestDaemon.h"

namespace {
// An unset, non-numeric, zero or negative value falls back to 100000.
int transactionCount() {
    const char *n = std::getenv("TARVEX_BENCH_TRANSACTIONS");
    return n && atoi(n) > 0 ? atoi(n) : 100000;
}

// The daemon under load, started once for the whole run.
class BenchDaemon {
  public:
    BenchDaemon() {
        // Port 0 lets the kernel pick a free port. The listener is closed once the number is read,
        // so that the daemon can bind it.
        int fd = Socket::listenInet("127.0.0.1", 0, SOCK_STREAM);
        port_ = Socket::localPort(fd);
        close(fd);
        // mkdtemp writes the chosen name over the X's, so this must be a writable array. If it
        // fails, dir_ stays empty.
        char dir[] = "/tmp/frame-bench-XXXXXX";
        if (mkdtemp(dir)) dir_ = dir;
        process_.spawnv(&exited_, FRAME_TEST_DAEMON,
                        {"frame_test_daemon", "-f", "-a", "127.0.0.1", "-p", string(port_), "-o",
                         dir_.c_str(), "-d", "1"});
        // Polls every 10 ms for at most 2000 rounds, about 20 seconds, and then returns either
        // way. That is why each benchmark checks ready() again before it starts.
        for (int i = 0; i < 2000 && !ready(); ++i) usleep(10000);
    }
    ~BenchDaemon() {
        // The daemon is killed and waited for before its directory is removed, so it does not
        // write there during the removal.
        process_.kill(SIGKILL);
        process_.waitForExit(20000);
        std::string cmd = "rm -rf " + dir_;
        if (system(cmd.c_str()) != 0) return;
    }
    bool ready() const {
        // A missing or empty events file counts as not ready. Only its first line is tested, and
        // only for the prefix "ready".
        std::ifstream in(dir_ + "/events");
        std::string line;
        return std::getline(in, line) && line.rfind("ready", 0) == 0;
    }
    int port() const { return port_; }

  private:
    int port_ = 0;
    std::string dir_;
    Process process_;
    Event exited_;
};

BenchDaemon &daemon() {
    static BenchDaemon d;
    return d;
}

// Sends one int and expects it back plus one: value 7 succeeds only on an acknowledgement of 8. A
// failed step or a wrong answer sets status_ to 0.
class Echo : public OutboundTransAction {
  public:
    Echo(int v, std::atomic<int> *left, Event *allDone)
        : OutboundTransAction(FrameTest::kEcho, ZQ_SOCKET_STREAM),
          value_(v),
          left_(left),
          allDone_(allDone) {}
    void do_command() override {
        stream_->encode();
        int v = value_, ack = 0;
        if (!stream_->route(v) || !stream_->endofrecord(1) || !receive_ack(ack) || ack != v + 1)
            status_ = 0;
    }
    int reInit(int) override { return kGiveUp; }
    void dequeued() override {
        OutboundTransAction::dequeued();
        // The decrement is atomic, so just the transaction that brings the count to zero posts the
        // event. A null left_ turns the counting off.
        if (left_ && --*left_ == 0) allDone_->do_post(status_);
    }

  private:
    int value_;
    std::atomic<int> *left_;
    Event *allDone_;
};

void QueuedConnection(benchmark::State &state) {
    int n = transactionCount();
    if (!daemon().ready()) {
        state.SkipWithError("the test daemon did not start");
        return;
    }
    for (auto _ : state) {
        auto *q = new MachineStreamQueue("", daemon().port());
        q->setHost("127.0.0.1");
        std::atomic<int> left{n};
        Event allDone;
        q->drain();  // all queued first, so the queue never runs dry midway
        for (int i = 0; i < n; ++i) q->enQueue(new Echo(i, &left, &allDone));
        q->unBlockQueue();
        // The queued transactions point at left and allDone, which are locals of this iteration,
        // so it must not end before the last one has been dequeued.
        allDone.wait();
        q->waitIdle(60000);
        q->rel_ref("QueuedConnection");
    }
    state.counters["transactions/s"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}

void ConnectionPerTransaction(benchmark::State &state) {
    int n = transactionCount();
    if (!daemon().ready()) {
        state.SkipWithError("the test daemon did not start");
        return;
    }
    // Failures are counted and the loop goes on; the run is marked as failed only at the end.
    int failed = 0;
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) {
            int error = 0;
            auto c = Connection::open("127.0.0.1", daemon().port(), SOCK_STREAM, &error);
            if (!c) {
                ++failed;
                continue;
            }
            // Runs directly on this thread, so it needs neither a counter nor an event.
            Echo t(i, nullptr, nullptr);
            t.get_ref("ConnectionPerTransaction");
            if (!t.executeCommand(c.get())) ++failed;
            EOTCmd eot;
            eot.executeCommand(c.get());
            // No TIME_WAIT left behind: 100,000 of them would use up the
            // loopback's ephemeral ports.
            linger off{1, 0};
            // Linger on with a zero timeout makes close reset the connection, so it has to be set
            // while c still holds the descriptor.
            setsockopt(c->get_fd(), SOL_SOCKET, SO_LINGER, &off, sizeof off);
        }
    }
    if (failed) state.SkipWithError("some transactions failed");
    state.counters["transactions/s"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}

// One iteration already covers the full transaction count. Wall-clock time is used because CPU
// time of this thread would miss the work done in the daemon.
BENCHMARK(QueuedConnection)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ConnectionPerTransaction)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
