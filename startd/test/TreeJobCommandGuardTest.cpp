// The guards of the tree job commands: the first command marks the step
// with the effect it asks for, a repeat finds the mark and does nothing,
// and a step that has ended takes no kill, signal or vacate. Closing the
// step's status collection puts the marks back. And the registration of a
// parallel master's virtual address, which fails only by throwing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/base/Error.h"
#include "runtime/model/Job.h"
#include "runtime/model/Machine.h"
#include "runtime/model/Status.h"
#include "startd/StartdStep.h"
#include "startd/commands/TreeJobCommands.h"

namespace {
namespace fs = std::filesystem;
// One label serves createNew, the machine's rel_ref and the job's rel_ref in TearDown.
constexpr const char *kLabel = "TreeJobCommandGuardTest";
constexpr int kKill = 53, kVerify = 55, kVacate = 56, kComplete = 89, kSignal = 219;

// Each test gets a job of one running step on one machine, with its own directory. The tests call
// the guard alone, so no command is carried out and the marks on the step are all there is to
// observe.
class TreeJobCommandGuard : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir);
        // The machine has to be registered before find_machine can look it up by name.
        Machine::add_machine(host);
        Job *job = Job::createNew(kLabel);
        step = new StartdStep(0);
        step->setId(string("guard-node.example.com.1.0"));
        job->addStep(step);
        ZqMachine *machine = Machine::find_machine(host, 1);
        Step::MachineStatusList::cursor_t cursor = nullptr;
        step->machineList().insert_last(machine, cursor);
        machine->rel_ref(kLabel);
        // A fatal assertion: without a successful set-up the local status used on the next line
        // could not be relied on.
        ASSERT_EQ(step->initializeFor(string(dir.string().c_str()), host), 0);
        // Running is the state in which the guard looks at the marks; the ended case sets its own
        // state.
        step->localStatus()->state(Status::STATUS_RUNNING);
    }
    void TearDown() override {
        // The step is not deleted here; the fixture only gives up its hold on the job that the
        // step was added to.
        step->job()->rel_ref(kLabel);
        fs::remove_all(dir);
    }
    bool admit(int code) {
        // The guard reads and changes the marks, so it is called with the children's status lock
        // held for writing, released on return.
        SemaphoreWriteGuard children(step->childrenStatusLock);
        return StartdJobCmd::admit(*step, code);
    }

    // The process id keeps test programs that run at the same time out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / ("tree-guard-" + std::to_string(getpid()));
    const string host{"guard-node.example.com"};
    StartdStep *step = nullptr;
};

TEST_F(TreeJobCommandGuard, ARepeatedCommandIsANoOpUntilTheCollectionCloses) {
    struct Case {
        const char *name;
        std::vector<int> codes;
        std::vector<bool> admitted;
        int ordered;  // the step's mark afterwards
        int verify;
    } cases[] = {
        {"kill twice", {kKill, kKill}, {true, false}, Status::STATUS_REMOVED, 0},
        {"complete twice", {kComplete, kComplete}, {true, false}, Status::STATUS_COMPLETED, 0},
        {"verify twice", {kVerify, kVerify}, {true, false}, Status::STATUS_UNSET, 1},
        {"a kill stops a later signal", {kKill, kSignal}, {true, false}, Status::STATUS_REMOVED, 0},
        {"signals mark nothing", {kSignal, kSignal}, {true, true}, Status::STATUS_UNSET, 0},
        // A vacate is not guarded by its mark: the tree may vacate again.
        {"vacate twice", {kVacate, kVacate}, {true, true}, Status::STATUS_VACATED, 0},
        {"a kill after a complete", {kComplete, kKill}, {true, true}, Status::STATUS_REMOVED, 0},
        {"a verify after a kill", {kKill, kVerify}, {true, true}, Status::STATUS_UNSET, 1},
    };
    // The cases share one step, so each starts by clearing the marks the case before it left.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The inner block ends the lock before admit takes the same lock again.
            SemaphoreWriteGuard children(step->childrenStatusLock);
            step->resetHierarchicalStatus();
        }
        for (size_t i = 0; i < c.codes.size(); ++i)
            EXPECT_EQ(admit(c.codes[i]), c.admitted[i]) << "command " << i;
        // The mark shows the last admitted command that sets one. A kill followed by a verify ends
        // with the state unset and verify at 1, so the verify has replaced the kill's mark; a
        // complete followed by a kill ends as removed.
        EXPECT_EQ(step->hierOrderedState(), c.ordered);
        EXPECT_EQ(step->hierVerify(), c.verify);
        // Closing the collection puts both marks back: the next command acts.
        {
            SemaphoreWriteGuard children(step->childrenStatusLock);
            step->resetHierarchicalStatus();
        }
        EXPECT_EQ(step->hierOrderedState(), Status::STATUS_UNSET);
        EXPECT_EQ(step->hierVerify(), 0);
        // A closed collection has a report count of -1, not 0.
        EXPECT_EQ(step->hierReportCount(), -1);
        // The last command is the one refused in the repeat cases, so its admission now proves
        // that the mark, and nothing else, had stopped it.
        EXPECT_TRUE(admit(c.codes.back()));
    }
}

TEST_F(TreeJobCommandGuard, AnEndedStepTakesNoKillSignalVacateOrComplete) {
    step->localStatus()->state(Status::STATUS_COMPLETED);
    // No reset is needed between the codes: a refused command leaves no mark, which the second
    // expectation checks.
    for (int code : {kKill, kSignal, kVacate, kComplete}) {
        EXPECT_FALSE(admit(code)) << code;
        EXPECT_EQ(step->hierOrderedState(), Status::STATUS_UNSET) << code;
    }
    // A verify still re-reports an ended step.
    EXPECT_TRUE(admit(kVerify));
}

// Each bad case breaks one thing: two have an address that does not parse, one has a good address
// and an unknown host.
TEST(VirtualMaster, AnAddressThatIsNoIpv4AddressOrAHostThatIsNoMachineThrows) {
    const string machine("vip-host.example.com");
    Machine::add_machine(machine);
    struct Case {
        const char *address;
        const char *host;
        const char *why;  // empty: registered
    } cases[] = {
        {"10.1.2.3", "vip-host.example.com", ""},
        {"10.1.2", "vip-host.example.com", "inet_pton call failed"},
        {"fe80::1", "vip-host.example.com", "inet_pton call failed"},
        {"10.1.2.4", "no-such-host.example.com", "Cannot add address to Machine BTrees"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        // A fresh step for each case, so no address or host carries over.
        StartdStep step(0);
        step.masterVirtualAddress = string(c.address);
        step.parallelEnvHost = string(c.host);
        std::string thrown;
        try {
            // The error is thrown as a pointer, so the handler owns it; its text is copied before
            // the delete.
            step.setupVirtualMaster();
        } catch (ZqError *e) {
            thrown = e->explain().c_str();
            delete e;
        }
        if (*c.why == 0) {
            EXPECT_TRUE(thrown.empty()) << thrown;
        } else {
            EXPECT_NE(thrown.find(c.why), std::string::npos) << thrown;
            EXPECT_NE(thrown.find("7613-020 Internal error"), std::string::npos) << thrown;
        }
    }
    std::vector<in_addr> aux = Machine::get_machine(machine)->auxAddresses();
    ASSERT_EQ(aux.size(), 1u) << "only the address that was valid";
}
}  // namespace
