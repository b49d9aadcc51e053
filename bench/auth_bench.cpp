// The cost of machine authentication on loopback, against two
// auth_test_daemons started for the run: one with a certificate (mutual
// TLS 1.3 on every connection), one with authentication off.
//
//   AuthenticatedConnections: connections per second, each a full mutual
//     handshake followed by the end of transmission.
//   SmallTransactionOnNewConnection: one acknowledged Echo on a connection
//     of its own, plain and authenticated in turn in the same loop; the
//     counters give both latencies and the extra of the authenticated one.
//   SmallTransactionOnOpenConnection: the same over two long-lived
//     connections, so the handshake is paid once and only the record
//     protection is left.
//   SignedDatagram: one small transaction's datagram sent and received
//     over loopback in this process, unsigned and signed (sign on sending,
//     verify on receiving) in turn in the same loop; the counters give both
//     costs and the extra of the signed one.
// Each runs for about half a second (TARVEX_BENCH_SECONDS overrides it).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "runtime/net/Connection.h"
#include "runtime/net/DatagramGuard.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/net/Socket.h"
#include "runtime/net/TransAction.h"
#include "runtime/net/TransportGuard.h"
#include "runtime/process/Process.h"
#include "runtime/security/MachineAuth.h"
#include "runtime/security/MachineMaterial.h"
#include "runtime/sync/Semaphore.h"
#include "tests/security/AuthTestDaemon.h"

namespace {
double benchSeconds() {
    const char *s = std::getenv("TARVEX_BENCH_SECONDS");
    return s && atof(s) > 0 ? atof(s) : 0.5;
}

int freePort() {
    int fd = Socket::listenInet("127.0.0.1", 0, SOCK_STREAM);
    int port = Socket::localPort(fd);
    close(fd);
    return port;
}

class BenchDaemon {
  public:
    BenchDaemon(const std::string &dir, const MachinePaths *auth) : dir_(dir), port_(freePort()) {
        process_.spawnv(&exited_, AUTH_TEST_DAEMON,
                        AuthTest::authTestDaemonArgs(dir_.c_str(), port_, "alpha", auth));
        for (int i = 0; i < 2000 && !ready(); ++i) usleep(10000);
    }
    ~BenchDaemon() {
        process_.kill(SIGKILL);
        process_.waitForExit(20000);
    }
    bool ready() const {
        std::ifstream in(dir_ + "/events");
        std::string line;
        return std::getline(in, line) && line.rfind("ready", 0) == 0;
    }
    std::unique_ptr<ConnectionStream> connect() const {
        int error = 0;
        return Connection::open("127.0.0.1", port_, SOCK_STREAM, &error);
    }

  private:
    std::string dir_;
    int port_;
    Process process_;
    Event exited_;
};

// The material of the daemon's machine (alpha) and of this process
// (bench), both pinned in one authorized-keys directory; the daemons; and
// this process's TLS guard, switched on only for authenticated
// connections.
class BenchCluster {
  public:
    BenchCluster() {
        char dir[] = "/tmp/auth-bench-XXXXXX";
        if (!mkdtemp(dir)) {
            why_ = "no scratch directory";
            return;
        }
        root_ = dir;
        std::filesystem::create_directories(root_ + "/authorized");
        std::filesystem::create_directories(root_ + "/secure");
        std::filesystem::create_directories(root_ + "/plain");
        MachinePaths alpha = material("alpha"), bench = material("bench");
        if (alpha.keyPath.empty() || bench.keyPath.empty()) return;
        MachineAuth::Settings settings;
        settings.paths = bench;
        settings.machineName = "bench";
        string why;
        if (MachineAuth::install(settings, why) < 0) {
            why_ = why.c_str();
            return;
        }
        guard_ = Connection::guard();
        Connection::setGuard(nullptr);
        datagramGuard_ = Connection::datagramGuard();
        Connection::setDatagramGuard(nullptr);
        secure_ = std::make_unique<BenchDaemon>(root_ + "/secure", &alpha);
        plain_ = std::make_unique<BenchDaemon>(root_ + "/plain", nullptr);
        if (!secure_->ready() || !plain_->ready()) why_ = "the test daemons did not start";
    }
    ~BenchCluster() {
        secure_.reset();
        plain_.reset();
        MachineAuth::uninstall();
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }
    // Empty when the cluster is up.
    const std::string &why() const { return why_; }

    // The guard of this process's signed datagrams ("bench" is pinned too,
    // so it opens its own).
    const std::shared_ptr<DatagramGuard> &datagramGuard() const { return datagramGuard_; }

    std::unique_ptr<ConnectionStream> connect(bool authenticated) {
        Connection::setGuard(authenticated ? guard_ : nullptr);
        auto c = (authenticated ? secure_ : plain_)->connect();
        Connection::setGuard(nullptr);
        return c;
    }

  private:
    MachinePaths material(const char *name) {
        MachinePaths p;
        p.keyPath = (root_ + "/" + name + "/private/key.pem").c_str();
        p.certPath = (root_ + "/" + name + "/cert.pem").c_str();
        p.authorizedKeysDir = (root_ + "/" + name + "/own").c_str();
        string message;
        if (MachineMaterial::create(p, name, message) < 0) {
            why_ = message.c_str();
            return MachinePaths();
        }
        std::error_code ec;
        std::filesystem::copy_file(
            p.certPath.c_str(),
            root_ + "/authorized/" + MachineMaterial::authorizedName(name).c_str(), ec);
        p.authorizedKeysDir = (root_ + "/authorized").c_str();
        return p;
    }

    std::string root_;
    std::string why_;
    std::shared_ptr<TransportGuard> guard_;
    std::shared_ptr<DatagramGuard> datagramGuard_;
    std::unique_ptr<BenchDaemon> secure_, plain_;
};

BenchCluster &cluster() {
    static BenchCluster c;
    return c;
}

// One acknowledged Echo; false when it did not come back right.
bool echo(ConnectionStream &c, int v) {
    if (!Connection::writeHeader(c, RouteFlag::make(ZQ_ROUTE_API, ZQ_ROUTE_SCHEDD, AuthTest::kEcho),
                                 210) ||
        !c.route(v) || !c.endofrecord(1))
        return false;
    c.decode();
    int answer = 0;
    return c.skiprecord() && c.route(answer) && answer == v + 1;
}

// Ends the connection with the end of transmission, leaving no TIME_WAIT
// behind (thousands of them would use up the loopback's ports).
void finish(ConnectionStream &c) {
    EOTCmd eot;
    eot.executeCommand(&c);
    linger off{1, 0};
    setsockopt(c.get_fd(), SOL_SOCKET, SO_LINGER, &off, sizeof off);
}

using Clock = std::chrono::steady_clock;

double microseconds(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

void AuthenticatedConnections(benchmark::State &state) {
    if (!cluster().why().empty()) {
        state.SkipWithError(cluster().why().c_str());
        return;
    }
    for (auto _ : state) {
        auto c = cluster().connect(true);
        if (!c) {
            state.SkipWithError("an authenticated connection failed");
            break;
        }
        finish(*c);
    }
    state.counters["connections/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void SmallTransactionOnNewConnection(benchmark::State &state) {
    if (!cluster().why().empty()) {
        state.SkipWithError(cluster().why().c_str());
        return;
    }
    Clock::duration spent[2]{};
    int v = 0;
    for (auto _ : state) {
        for (bool authenticated : {false, true}) {
            Clock::time_point start = Clock::now();
            auto c = cluster().connect(authenticated);
            bool ok = c && echo(*c, ++v);
            if (c) finish(*c);
            spent[authenticated] += Clock::now() - start;
            if (!ok) {
                state.SkipWithError("a transaction failed");
                return;
            }
        }
    }
    double n = static_cast<double>(state.iterations());
    double plain = microseconds(spent[0]) / n, secure = microseconds(spent[1]) / n;
    state.counters["plain_us"] = plain;
    state.counters["authenticated_us"] = secure;
    state.counters["extra_us"] = secure - plain;
}

void SmallTransactionOnOpenConnection(benchmark::State &state) {
    if (!cluster().why().empty()) {
        state.SkipWithError(cluster().why().c_str());
        return;
    }
    std::unique_ptr<ConnectionStream> c[2] = {cluster().connect(false), cluster().connect(true)};
    if (!c[0] || !c[1]) {
        state.SkipWithError("a connection failed");
        return;
    }
    Clock::duration spent[2]{};
    int v = 0;
    for (auto _ : state) {
        for (int authenticated : {0, 1}) {
            Clock::time_point start = Clock::now();
            bool ok = echo(*c[authenticated], ++v);
            spent[authenticated] += Clock::now() - start;
            if (!ok) {
                state.SkipWithError("a transaction failed");
                return;
            }
        }
    }
    finish(*c[0]);
    finish(*c[1]);
    double n = static_cast<double>(state.iterations());
    double plain = microseconds(spent[0]) / n, secure = microseconds(spent[1]) / n;
    state.counters["plain_us"] = plain;
    state.counters["authenticated_us"] = secure;
    state.counters["extra_us"] = secure - plain;
    state.counters["authenticated/s"] = secure > 0 ? 1e6 / secure : 0;
}

// Two UDP sockets on loopback: datagrams go from the first to the second.
class DatagramPair {
  public:
    DatagramPair() {
        to_ = Socket::listenInet("127.0.0.1", 0, SOCK_DGRAM);
        from_ = Socket::connectInet("127.0.0.1", Socket::localPort(to_), SOCK_DGRAM, 1000);
    }
    ~DatagramPair() {
        if (to_ >= 0) close(to_);
        if (from_ >= 0) close(from_);
    }
    bool ok() const { return to_ >= 0 && from_ >= 0; }

    // One Echo datagram from one socket to the other, read back; false
    // when it did not arrive whole.
    bool roundTrip(const std::shared_ptr<DatagramGuard> &guard, int v) {
        auto out = std::make_unique<DatagramTransport>(from_, false);
        out->setGuard(guard);
        ConnectionStream sending(std::move(out));
        if (!Connection::writeHeader(
                sending, RouteFlag::make(ZQ_ROUTE_API, ZQ_ROUTE_SCHEDD, AuthTest::kEcho), 210) ||
            !sending.route(v) || !sending.endofrecord(1))
            return false;
        auto in = std::make_unique<DatagramTransport>(to_, false);
        in->setGuard(guard);
        if (in->receive() < 0) return false;
        ConnectionStream receiving(std::move(in));
        uint32_t word = 0;
        int version = 0, got = 0;
        return Connection::readHeader(receiving, word, version) && receiving.route(got) && got == v;
    }

  private:
    int to_ = -1;
    int from_ = -1;
};

void SignedDatagram(benchmark::State &state) {
    if (!cluster().why().empty()) {
        state.SkipWithError(cluster().why().c_str());
        return;
    }
    DatagramPair pair;
    if (!pair.ok()) {
        state.SkipWithError("no loopback datagram sockets");
        return;
    }
    const std::shared_ptr<DatagramGuard> none;
    Clock::duration spent[2]{};
    int v = 0;
    for (auto _ : state) {
        for (int signedOne : {0, 1}) {
            Clock::time_point start = Clock::now();
            bool ok = pair.roundTrip(signedOne ? cluster().datagramGuard() : none, ++v);
            spent[signedOne] += Clock::now() - start;
            if (!ok) {
                state.SkipWithError("a datagram did not arrive");
                return;
            }
        }
    }
    double n = static_cast<double>(state.iterations());
    double plain = microseconds(spent[0]) / n, signedUs = microseconds(spent[1]) / n;
    state.counters["unsigned_us"] = plain;
    state.counters["signed_us"] = signedUs;
    state.counters["extra_us"] = signedUs - plain;
    state.counters["signed/s"] = signedUs > 0 ? 1e6 / signedUs : 0;
}

BENCHMARK(AuthenticatedConnections)
    ->MinTime(benchSeconds())
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(SmallTransactionOnNewConnection)
    ->MinTime(benchSeconds())
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(SmallTransactionOnOpenConnection)
    ->MinTime(benchSeconds())
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(SignedDatagram)->MinTime(benchSeconds())->UseRealTime()->Unit(benchmark::kMicrosecond);
}  // namespace

BENCHMARK_MAIN();
