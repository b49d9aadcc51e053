// Which adapters carry a step's local table: by the table's adapter kind,
// the non-switch "eth" adapters (1), the non-switch "ml" ones (2), or the
// switch adapters of the table's network that its rows name (any other);
// a functor that answers 0 stops the walk at its adapter.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/config/ConfigTypes.h"
#include "runtime/config/ConfigValue.h"
#include "runtime/config/ZqAdapter.h"
#include "runtime/model/Job.h"
#include "runtime/model/ZqSwitchAdapter.h"
#include "runtime/model/ZqSwitchTable.h"
#include "startd/StartdNetworkManager.h"
#include "startd/StartdStep.h"
#include "startd/StepSwitchTableFunctor.h"

namespace {
constexpr const char *kLabel = "SwitchTableTraversalTest";

// These two numbers are what a switch table is matched by: its network against NETWORK_ID, and the
// adapter ids in its rows against SWITCH_NODE_NUMBER. A table of network 5 with a row for 13 thus
// finds sw1.
std::unique_ptr<ZqAdapter> adapter(int kind, const char *name, int64_t network, int64_t id) {
    auto a = std::make_unique<ZqAdapter>(kind, name);
    ConfigValue n(ValueKind::Int64), i(ValueKind::Int);
    n.setNumber(network);
    i.setNumber(id);
    a->setValue(Kw::NETWORK_ID, n);
    a->setValue(Kw::SWITCH_NODE_NUMBER, i);
    return a;
}

// Names every adapter it is called on; answers 0 on the one named stop.
class Visit : public StepSwitchTableFunctor {
  public:
    explicit Visit(std::string stop = "") : StepSwitchTableFunctor("visit"), stop_(stop) {}
    int operator()(ZqSwitchAdapter *a, StartdStep *, ZqSwitchTable *) override {
        // The name is noted before the answer is chosen, so the adapter that stops the walk is in
        // the list too.
        seen.emplace_back(a->name().c_str());
        return seen.back() == stop_ ? 0 : 1;
    }
    std::vector<std::string> seen;

  private:
    std::string stop_;
};

// The fixture owns the adapter stanzas, while the network manager, a single shared object, is
// handed plain pointers to them. SetUp gives it this test's set anew each time.
class SwitchTableTraversal : public ::testing::Test {
  protected:
    void SetUp() override {
        stanzas_.push_back(adapter(ConfigType::ADAPTER, "eth0", 0, 10));
        stanzas_.push_back(adapter(ConfigType::ADAPTER, "eth1", 0, 11));
        // Named like an ethernet adapter but of the switch kind, this one shows that a kind 1
        // table goes by more than the name: it must be passed over there and still be found
        // through a network 5 table.
        stanzas_.push_back(adapter(ConfigType::SWITCH_ADAPTER, "eth2", 5, 12));
        stanzas_.push_back(adapter(ConfigType::SWITCH_ADAPTER, "sw1", 5, 13));
        stanzas_.push_back(adapter(ConfigType::IB_SWITCH_ADAPTER, "sw2", 6, 14));
        std::vector<ZqAdapter *> list;
        for (auto &s : stanzas_) list.push_back(s.get());
        StartdNetworkManager::instance().useAdapters(list, string("/nonexistent"));
        job_ = Job::createNew(kLabel);
        step_ = new StartdStep(0);
        step_->setId(string("h.1.0"));
        job_->addStep(step_);
    }
    void TearDown() override { job_->rel_ref(kLabel); }

    void local(int kind, uint64_t network, std::vector<int> adapterIds) {
        auto *t = new ZqSwitchTable();
        // The test holds its own reference until the list has taken the table, then lets it go, so
        // that the table lives as long as the list keeps it.
        t->get_ref(kLabel);
        t->stepId = "h.1.0";
        t->adapterKind = kind;
        t->networkId = network;
        // Taken before the insertion, the size is the table's own place in the list: 0 for the
        // first, 1 for the second.
        t->tableSequence = step_->_local_network_tables.size();
        for (int id : adapterIds) {
            ZqSwitchTable::Row r;
            r.taskId = id;
            r.adapterId = id;
            t->appendRow(r);
        }
        step_->_local_network_tables.insertNetworkTable(t);
        t->rel_ref(kLabel);
    }

    std::vector<std::unique_ptr<ZqAdapter>> stanzas_;
    Job *job_ = nullptr;
    StartdStep *step_ = nullptr;
};

TEST_F(SwitchTableTraversal, EachKindIsCarriedByItsAdapters) {
    struct Case {
        const char *name;
        int kind;
        uint64_t network;
        std::vector<int> rows;
        // The order is that of the adapters, not of the rows: rows 13 and 12 still give eth2
        // before sw1. A matching row is not enough either, as row 13 in a network 6 table finds
        // nothing because sw1 is on network 5.
        std::vector<std::string> carriers;
    } cases[] = {
        {"kind 1: the eth adapters that are no switch adapters", 1, 0, {}, {"eth0", "eth1"}},
        {"kind 2: no ml adapter here", 2, 0, {}, {}},
        {"a switch table: the adapter its rows name", 0, 5, {13}, {"sw1"}},
        {"a switch table: every adapter its rows name, in order", 4, 5, {13, 12}, {"eth2", "sw1"}},
        {"a switch table: only adapters of its network", 0, 6, {13}, {}},
        {"a switch table of a kind of switch adapter", 0, 6, {14}, {"sw2"}},
    };
    for (const Case &c : cases) {
        // The cases share one step, so the table of the case before has to go first or its
        // adapters would be visited again.
        step_->_local_network_tables.clearNetworkTableList();
        local(c.kind, c.network, c.rows);
        Visit visit;
        // Null means that the walk reached its end without being stopped.
        EXPECT_EQ(step_->traverseSwitchTables(visit), nullptr) << c.name;
        EXPECT_EQ(visit.seen, c.carriers) << c.name;
    }
}

TEST_F(SwitchTableTraversal, AFunctorThatAnswersZeroStopsTheWalkThere) {
    Visit none;
    EXPECT_EQ(step_->traverseSwitchTables(none), nullptr);  // no table: no call
    EXPECT_TRUE(none.seen.empty());
    EXPECT_EQ(step_->adapterType(), -1);

    local(1, 0, {});
    // This second table would bring in eth2 and sw1. Their absence below shows that a stop ends
    // the whole walk and not just the table it happens in.
    local(0, 5, {12, 13});
    Visit stop("eth1");
    ZqSwitchAdapter *at = step_->traverseSwitchTables(stop);
    ASSERT_NE(at, nullptr);
    EXPECT_STREQ(at->name().c_str(), "eth1");
    EXPECT_EQ(stop.seen, (std::vector<std::string>{"eth0", "eth1"}));

    // A disable that fails on the first switch adapter stops there; a
    // failing enable goes on.
    step_->_local_network_tables.clearNetworkTableList();
    local(0, 5, {12, 13});
    DisableSWT disable("test: Disable Switch Table");
    at = step_->traverseSwitchTables(disable);
    ASSERT_NE(at, nullptr);
    EXPECT_STREQ(at->name().c_str(), "eth2");
    EnableSWT enable("test: Enable Switch Table");
    // Null does not mean success here: the enabling functor lets the walk go on after a failure,
    // so the failure can be read only from its result.
    EXPECT_EQ(step_->traverseSwitchTables(enable), nullptr);
    EXPECT_NE(enable.result, 0);
    // The last switch adapter its tables name gives the step's adapter type.
    EXPECT_EQ(step_->adapterType(), ConfigType::SWITCH_ADAPTER);
}

TEST_F(SwitchTableTraversal, StopAndResumeDisableAndEnableAPreemptableStepsWindows) {
    step_->set_adapter_preemptable(1);
    local(0, 5, {13});  // window 0 of sw1, which sw1 has not handed out
    EXPECT_EQ(step_->stop(), StartdStep::STOP_RESUME_WINDOWS_FAILED);
    EXPECT_EQ(step_->resume(), StartdStep::STOP_RESUME_WINDOWS_FAILED);
    // Adapters keep the order SetUp gave them, eth0, eth1, eth2, sw1, so index 3 is sw1.
    ZqSwitchAdapter *sw1 = StartdNetworkManager::instance().adapters().adapters()[3].get();
    ZqNetworkReq req;
    ZqAdapterUsage usage;
    ASSERT_TRUE(sw1->allocateResources(req, usage));
    // The table's row refers to window 0, so the calls below can succeed only if that is the
    // window just handed out.
    ASSERT_EQ(usage.windowId, 0);
    // Same step and same table as in the failed calls above: only the allocation in between has
    // changed the answer.
    EXPECT_EQ(step_->resume(), StartdStep::STOP_RESUME_OK);
    EXPECT_EQ(step_->stop(), StartdStep::STOP_RESUME_OK);
    EXPECT_EQ(step_->resume(), StartdStep::STOP_RESUME_OK);
}
}  // namespace
