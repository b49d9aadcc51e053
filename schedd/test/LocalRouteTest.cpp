// The daemon's own local route: a transaction it cannot queue (no thread
// to run it) goes with the refusal, once, and the failure is logged.
#include <gtest/gtest.h>

#include "runtime/base/Log.h"
#include "runtime/net/TransAction.h"
#include "schedd/commands/LocalScheddCommands.h"
#include "testing/LogCapture.h"
#include "testing/ThreadCap.h"

namespace {
class Counted : public OutboundTransAction {
  public:
    explicit Counted(int *ends) : OutboundTransAction(45, ZQ_SOCKET_NONE), ends_(ends) {}
    ~Counted() override { ++*ends_; }
    void do_command() override {}

  private:
    int *ends_;
};

TEST(LocalRoute, ATransactionThatCannotBeQueuedIsDeletedOnceAndLogged) {
    int ends = 0;
    LogCapture log(D::ALWAYS);
    {
        standin::ThreadCap cap;
        ASSERT_TRUE(cap.holding());
        EXPECT_FALSE(queueOnLocalRoute(new Counted(&ends)));
    }
    EXPECT_EQ(ends, 1);
    EXPECT_TRUE(log.has("Tarv_schedd: Transaction 45 cannot be queued on the local route.\n"));
}
}  // namespace
