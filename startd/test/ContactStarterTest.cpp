// A step's connection to its starter's socket for passed connections, on a
// real Unix-domain listener in the private socket directory.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "runtime/net/Socket.h"
#include "runtime/net/StarterSockets.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "testing/LogCapture.h"

namespace {
namespace fs = std::filesystem;

// The daemon object with its communication directory given, as -c gives it.
class CommStartd : public Startd {
  public:
    explicit CommStartd(const fs::path &comm) : Startd(1), comm_(comm.string().c_str()) {}
    string commDirectory() override { return comm_; }

  private:
    string comm_;
};

class ContactStarter : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::remove_all(comm);
        fs::create_directories(comm);
        ASSERT_EQ(mkdir(StarterSockets::directory(commText()).c_str(), 0700), 0);
        step->setId(string("node.7.0"));
        step->setStarterPid(starterPid);
    }
    void TearDown() override { fs::remove_all(comm); }
    string commText() const { return string(comm.string().c_str()); }
    string posPath() const { return StarterSockets::passedSocketPath(commText(), starterPid); }

    const fs::path comm = fs::temp_directory_path() / ("contact-" + std::to_string(getpid()));
    // Any pid will do: only the socket's name is made of it.
    const int starterPid = 4242;
    CommStartd daemon{comm};
    // A step of no job: no reference count owns it.
    std::unique_ptr<StartdStep> step = std::make_unique<StartdStep>(0);
};

TEST_F(ContactStarter, ConnectsToTheStartersListener) {
    int listener = Socket::listenUnix(posPath().c_str(), SOCK_STREAM, 0600);
    ASSERT_GE(listener, 0) << -listener;
    auto socket = step->contact_starter();
    ASSERT_TRUE(socket);
    int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    // What the daemon writes reaches the starter's side.
    const int word = 130;
    ASSERT_EQ(socket->write(&word, sizeof word), static_cast<long>(sizeof word));
    int got = 0;
    EXPECT_EQ(read(accepted, &got, sizeof got), static_cast<ssize_t>(sizeof got));
    EXPECT_EQ(got, word);
    close(accepted);
    close(listener);
}

// No listener (the starter is gone, or its socket was never made): null,
// with the step's line and the connect's errno.
TEST_F(ContactStarter, WithoutAListenerAnswersNullAndSaysWhy) {
    LogCapture log(1);
    EXPECT_FALSE(step->contact_starter());
    const std::string line = "STARTD_INIT: Job node.7.0 can't contact starter, errno = " +
                             std::to_string(ENOENT) + ".\n";
    EXPECT_TRUE(log.has(line)) << (log.lines().empty() ? "" : log.lines().back());
}
}  // namespace
