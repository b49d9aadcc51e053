// A mutual-TLS connection whose holder of the global thread control waits
// for its peer gives the control up before it waits and keeps it given up.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestMaterial.h"
#include "runtime/net/TlsTransport.h"
#include "runtime/net/test/ControlCheck.h"

namespace {
using control_check::Blocking;
using control_check::expectControlGivenUpDuring;

// Two pinned machines joined over a socket pair, both handshakes done.
struct TlsPair {
    ScratchDir dir;
    std::shared_ptr<AuthorizedKeys> authorized = std::make_shared<AuthorizedKeys>();
    std::unique_ptr<TlsTransport> server, client;

    // Writes a new key and certificate to the scratch directory, pins the certificate in the
    // shared set, and loads both files into a context. Both contexts are given the same set
    // through a shared pointer, since "tester" is pinned only after alpha's context exists.
    std::shared_ptr<TlsContext> machine(const char *name) {
        std::string base = dir / name;
        TestKey key = newTestKey();
        TestCert cert = newTestCert(key.get(), name);
        EXPECT_TRUE(cert && writeKeyFile(base + ".key", key.get()) &&
                    writeCertFile(base + ".crt", cert.get()));
        string why;
        EXPECT_EQ(authorized->add(cert.get(), why), 0) << why.c_str();
        TlsContext::Settings s;
        s.keyPath = (base + ".key").c_str();
        s.certPath = (base + ".crt").c_str();
        s.authorized = authorized;
        auto context = TlsContext::create(s, why);
        EXPECT_NE(context, nullptr) << why.c_str();
        return context;
    }
    TlsPair() {
        auto serverContext = machine("alpha");
        auto clientContext = machine("tester");
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        server = std::make_unique<TlsTransport>(fds[0], serverContext, true, string());
        client = std::make_unique<TlsTransport>(fds[1], clientContext, false, string("alpha"));
        int accepted = 0;
        // Each side of a handshake waits for messages from the other, so the two must run at the
        // same time. On one thread the first establish would wait forever.
        std::thread accepting([&] { accepted = server->establish(); });
        int connected = client->establish();
        // If the client gives up, the server could still be waiting for it. Shutting the client
        // down ends that wait, so that join returns and the failure is reported instead of a hang.
        if (!connected) client->shutdown();
        accepting.join();
        EXPECT_TRUE(accepted && connected);
    }
};

// The server's read has nothing to return until unblock sends one byte from the client, so the
// wait lasts exactly as long as the check wants it to.
struct TlsReadFromSilentPeer : Blocking {
    TlsPair pair;
    bool call() override {
        char c = 0;
        return pair.server->read(&c, 1) == 1 && c == 'x';
    }
    void unblock() override { EXPECT_EQ(pair.client->write("x", 1), 1); }
};

struct TlsWriteToPeerThatDoesNotRead : Blocking {
    static constexpr long kBytes = 4 << 20;  // far beyond the socket buffers
    TlsPair pair;
    std::vector<char> bytes = std::vector<char>(kBytes, 'y');
    // Succeeds only if the whole buffer was taken, so a write that stops part way when the socket
    // fills up counts as a failure.
    bool call() override { return pair.server->write(bytes.data(), kBytes) == kBytes; }
    void unblock() override {
        std::vector<char> sink(64 << 10);
        // Reads until all 4194304 bytes have arrived, in pieces of at most 65536, so it takes 64
        // reads or more. Stopping earlier could leave the writer blocked for good.
        long got = 0;
        while (got < kBytes) {
            long n = pair.client->read(sink.data(), static_cast<long>(sink.size()));
            // An error or a closed connection leaves the function here; otherwise the loop would
            // never reach kBytes.
            ASSERT_GT(n, 0);
            got += n;
        }
    }
};

TEST(TlsControlRelease, AWaitForThePeerGivesTheControlUpAndDoesNotTakeItBack) {
    {
        SCOPED_TRACE("a read from a silent peer");
        // Each case has its own block, so this connection and its scratch directory are gone
        // before the next pair is set up.
        TlsReadFromSilentPeer reading;
        expectControlGivenUpDuring(reading);
    }
    {
        SCOPED_TRACE("a write to a peer that does not read");
        TlsWriteToPeerThatDoesNotRead writing;
        expectControlGivenUpDuring(writing);
    }
}
}  // namespace
