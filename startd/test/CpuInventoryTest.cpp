// The machine's CPU inventory read from fixture trees: the available CPUs,
// NUMA nodes, cores and SMT state, what a bad or missing file leaves of
// them, the change bits, and the machine report that carries them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "runtime/model/Element.h"
#include "runtime/sync/Thread.h"
#include "runtime/stream/ZqStream.h"
#include "runtime/model/ZqMachineGroupInstance.h"
#include "startd/StartdLinuxCpuManager.h"
#include "startd/StartdLinuxMcm.h"
#include "startd/StartdLinuxPCore.h"
#include "startd/StartdMachine.h"
#include "startd/test/CpuFixtureTree.h"

namespace {
// Registers the daemon's Linux factories before a test and takes them back after it. A test builds
// a fixture tree, whose constructor points the CPU file roots at itself, lets a StartdMachine or a
// core manager read that tree, and compares the CPU sets it finds as text. The report tests also
// route the result through a stream in memory into a plain machine, and call TearDown and SetUp by
// hand to change the factories between the two ends.
class CpuInventoryTest : public ::testing::Test {
  protected:
    // Registration goes through static functions and so is shared by the whole process, not held
    // by the fixture object. It has to come before a test builds the machine whose inventory it
    // looks at.
    void SetUp() override {
        CpuManager::registerAlloc(&StartdLinuxCpuManager::allocCpuMgr);
        McmManager::registerAlloc(&StartdLinuxMcmManager::allocMcmMgr);
        PCoreManager::registerAlloc(&StartdLinuxPCoreManager::allocPCoreMgr);
        ZqMcm::registerAlloc(&StartdLinuxMcm::allocMcm);
        ZqPCore::registerAlloc(&StartdLinuxPCore::allocPCore);
    }
    // Null takes each registration back. Some tests call this in the middle and it then runs again
    // at their end, so it must stay harmless when repeated.
    void TearDown() override {
        CpuManager::registerAlloc(nullptr);
        McmManager::registerAlloc(nullptr);
        PCoreManager::registerAlloc(nullptr);
        ZqMcm::registerAlloc(nullptr);
        ZqPCore::registerAlloc(nullptr);
    }
};

// Writes each node as "id:physicalId=cpus " in the order the manager keeps them. Nothing is
// sorted, so the expected texts fix the order too. The trailing space belongs to them, and a node
// without CPUs reads "1:1= ".
std::string mcmText(const CpuInventory &inv) {
    std::string text;
    for (const auto &m : inv.mcmManager().mcms())
        text += std::to_string(m->id()) + ":" + std::to_string(m->physicalId) + "=" +
                m->cpus.text() + " ";
    return text;
}

// Writes each core as "id=cpus " with the same trailing space. A machine without known cores gives
// an empty text.
std::string coreText(const CpuInventory &inv) {
    std::string text;
    for (const auto &c : inv.pcoreManager().cores())
        text += std::to_string(c->id()) + "=" + c->cpus.text() + " ";
    return text;
}

// 2 packages x 8 cores x 2 threads: cores c hold CPUs 2c and 2c+1; 4 NUMA
// nodes of 8 CPUs each.
void bigMachine(CpuFixtureTree &t) {
    // The thread count is not written anywhere: 32 CPUs over the 16 cores listed below make 2
    // threads per core.
    t.cpus(0, 31);
    t.cores(16);
    // Node n gets CPUs 8n to 8n+7, so node 3 holds 24-31.
    for (int n = 0; n < 4; ++n) t.node(n, 4096, n * 8, n * 8 + 7);
}

// Each row builds its own tree and names the whole inventory expected from it. The evaluation then
// runs a second time over the same files to show that only real differences set change bits.
TEST_F(CpuInventoryTest, InventoriesOfFixtureTrees) {
    struct Case {
        const char *name;
        std::function<void(CpuFixtureTree &)> build;
        const char *available;
        const char *mcms;
        const char *cores;
        SmtStateType smt;
    } cases[] = {
        {"2 packages x 8 cores x 2 threads, 4 nodes", bigMachine, "0-31",
         "0:0=0-7 1:1=8-15 2:2=16-23 3:3=24-31 ",
         "0=0-1 1=2-3 2=4-5 3=6-7 4=8-9 5=10-11 6=12-13 7=14-15 8=16-17 9=18-19 10=20-21 "
         "11=22-23 12=24-25 13=26-27 14=28-29 15=30-31 ",
         SMT_ON},
        {"every second thread offline",
         [](CpuFixtureTree &t) {
             // The odd CPUs are switched off after the whole machine was built, so each core keeps
             // its first thread only, and that makes the state SMT off.
             bigMachine(t);
             for (int k = 1; k < 32; k += 2) t.online(k, '0');
         },
         "0,2,4,6,8,10,12,14,16,18,20,22,24,26,28,30",
         "0:0=0,2,4,6 1:1=8,10,12,14 2:2=16,18,20,22 3:3=24,26,28,30 ",
         "0=0 1=2 2=4 3=6 4=8 5=10 6=12 7=14 8=16 9=18 10=20 11=22 12=24 13=26 14=28 15=30 ",
         SMT_OFF},
        {"4 threads per core, 2 of a core online",
         [](CpuFixtureTree &t) {
             // 8 CPUs over 2 cores make 4 threads per core. With CPUs 6 and 7 off, core 1 keeps 2
             // of its 4 threads, which is more than one but not all, hence partial.
             t.cpus(0, 7);
             t.cores(2);
             t.node(0, 1024, 0, 7);
             t.online(6, '0');
             t.online(7, '0');
         },
         "0-5", "0:0=0-5 ", "0=0-3 1=4-5 ", SMT_PARTIAL},
        {"no device tree, no ids: the names number the CPUs",
         [](CpuFixtureTree &t) {
             // Neither a physical_id nor an online file is made. Such a CPU counts as online and
             // takes its number from the directory name.
             for (int k = 0; k < 4; ++k) t.cpu(k, "", 0);
             t.cpu(5, "", 0);  // a gap at 4
             // These names also begin with "cpu" but have no number after it, so they must not be
             // counted as CPUs.
             std::filesystem::create_directories(t.cpuDir() + "/cpufreq");
             std::filesystem::create_directories(t.cpuDir() + "/cpuidle");
             t.node(0, 2048, 0, 1);
             t.node(1, 2048, 2, 3);
             t.node(2, 2048, 5, 5);
         },
         "0-3,5", "0:0=0-1 1:1=2-3 2:2=5 ", "", SMT_NOT_SUPPORTED},
        {"bad id texts are no CPUs",
         [](CpuFixtureTree &t) {
             // A range, a cut range, a word, a negative number and a number too large for an
             // integer each take out their own CPU only. CPUs 0 and 5 are still offered, although
             // the node links to the others too.
             t.cpu(0, "0", '1');
             t.cpu(1, "0-3,8-11", '1');
             t.cpu(2, "0-", '1');
             t.cpu(3, "garbage", '1');
             t.cpu(4, "-4", '1');
             t.cpu(5, "5", '1');
             t.write(t.cpuPath(6) + "/physical_id", "");  // empty
             t.cpu(7, "99999999999999999999", '1');
             t.node(0, 2048, 0, 7);
         },
         "0,5", "0:0=0,5 ", "", SMT_NOT_SUPPORTED},
        {"CPU numbers beyond any mask: counted up to the set's limit",
         [](CpuFixtureTree &t) {
             // 2000 still fits the bit set and 70000 does not, so the last one is dropped without
             // harm to the rest. With no node directories the node list is empty, yet the CPUs
             // stay available.
             t.cpu(0, "", 0);
             t.cpu(2000, "", 0);
             t.cpu(70000, "", 0);
         },
         "0,2000", "", "", SMT_NOT_SUPPORTED},
        {"a node without memory takes its CPUs out",
         [](CpuFixtureTree &t) {
             // Node 1 reports 0 kB in total. Its CPUs 2 and 3 leave the available set, but the
             // node itself stays listed with an empty CPU set.
             t.cpus(0, 3);
             t.node(0, 2048, 0, 1);
             t.node(1, 0, 2, 3);
         },
         "0-1", "0:0=0-1 1:1= ", "", SMT_NOT_SUPPORTED},
        {"nothing there", [](CpuFixtureTree &t) { std::filesystem::remove_all(t.root() + "/sys"); },
         "", "", "", SMT_NOT_SUPPORTED},
    };
    // The tree has to exist before the machine reads its files, and its destructor resets the
    // roots, so no row sees the files of another.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CpuFixtureTree tree;
        c.build(tree);
        StartdMachine machine("node1");
        // This sets the boot state that is compared below; the evaluation alone keeps the current
        // state up to date.
        machine.initSmtState();
        // Clears what the SMT step may have marked, so the bits tested below come from the
        // evaluation alone.
        machine.resetChangebits();
        machine.evaluateCpuInventory();
        const CpuInventory &inv = machine.cpuInventory();
        EXPECT_EQ(inv.cpuManager().availCpusBArray().text(), c.available);
        EXPECT_EQ(mcmText(inv), c.mcms);
        EXPECT_EQ(coreText(inv), c.cores);
        EXPECT_EQ(inv.smtState, c.smt);
        EXPECT_EQ(inv.smtBootState, c.smt);
        // The inventory starts out empty. A row that expects the empty text therefore expects no
        // change bit, and every other row expects one.
        EXPECT_EQ(machine.changedFields().test(StartdMachine::kCpusChanged), *c.available != 0);
        // A second evaluation of the same files changes nothing.
        machine.resetChangebits();
        machine.evaluateCpuInventory();
        // The streamed message is evaluated only when the comparison fails. At least one code is
        // then set, so reading the first one is valid.
        EXPECT_EQ(machine.changedFields().count(), 0) << machine.changedFields().codes()[0];
    }
}

// Two cores of 4 threads: the first core all on, the second with one
// thread on, in either order, is SMT off.
TEST_F(CpuInventoryTest, OneCoreWithOneThreadMakesSmtOffInEitherOrder) {
    // With single at 0, CPUs 1 to 3 go off; with 1, CPUs 5 to 7. The full core thus comes last in
    // one round and first in the other, and neither may hide the core with one thread.
    for (int single : {0, 1}) {
        SCOPED_TRACE(single);
        CpuFixtureTree tree;
        tree.cpus(0, 7);
        tree.cores(2);
        for (int i = 1; i < 4; ++i) tree.online(single * 4 + i, '0');
        // The core manager reads the tree by itself here, with no machine around it.
        StartdLinuxPCoreManager cores;
        EXPECT_EQ(cores.findSmtState(), SMT_OFF);
    }
}

// Changes the files between two evaluations of one machine and checks both the new inventory and
// the marks for it.
TEST_F(CpuInventoryTest, ChangesAreSeenAndMarked) {
    CpuFixtureTree tree;
    bigMachine(tree);
    StartdMachine machine("node1");
    // All threads are still on at this point, which fixes the boot state at SMT_ON for the rest of
    // the test.
    machine.initSmtState();
    machine.evaluateCpuInventory();
    machine.resetChangebits();
    // A thread switched off outside the daemon, and a node gone.
    tree.online(3, '0');
    // A node that is gone differs from one without memory: CPUs 24-31 stay available below and
    // only the node's entry disappears.
    tree.dropNode(3);
    machine.evaluateCpuInventory();
    const CpuInventory &inv = machine.cpuInventory();
    // Core 1 has lost CPU 3 and runs one of its two threads, which is enough to turn the whole
    // machine's state to off. The boot state must not follow.
    EXPECT_EQ(inv.smtState, SMT_OFF);
    EXPECT_EQ(inv.smtBootState, SMT_ON);
    EXPECT_EQ(inv.cpuManager().availCpusBArray().text(), "0-2,4-31");
    EXPECT_EQ(mcmText(inv), "0:0=0-2,4-7 1:1=8-15 2:2=16-23 ");
    // The first 12 characters end just after "2=", so this checks cores 0 and 1 in full and only
    // that a core 2 follows.
    EXPECT_EQ(coreText(inv).substr(0, 12), "0=0-1 1=2 2=");
    for (int code : {StartdMachine::kCpusChanged, StartdMachine::kMcmsChanged,
                     StartdMachine::kPCoresChanged, StartdMachine::kSmtChanged})
        EXPECT_TRUE(machine.changedFields().test(code)) << code;
}

// A CPU whose directory goes is no longer offered; one whose id could not
// be read is offered once it can.
TEST_F(CpuInventoryTest, CpusThatComeAndGoAreSeen) {
    // The bad id hides CPU 1 although its directory and online file are in place. The second
    // evaluation has to find one CPU gone and another one new.
    CpuFixtureTree tree;
    tree.cpus(0, 3);
    tree.write(tree.cpuPath(1) + "/physical_id", "garbage\n");
    StartdMachine machine("node1");
    machine.evaluateCpuInventory();
    EXPECT_EQ(machine.cpuInventory().cpuManager().availCpusBArray().text(), "0,2-3");
    std::filesystem::remove_all(tree.cpuPath(2));
    tree.write(tree.cpuPath(1) + "/physical_id", "1\n");
    // The first evaluation marked the CPUs as changed. Without this reset the last check would
    // hold even if the second one marked nothing.
    machine.resetChangebits();
    machine.evaluateCpuInventory();
    EXPECT_EQ(machine.cpuInventory().cpuManager().availCpusBArray().text(), "0-1,3");
    EXPECT_TRUE(machine.changedFields().test(StartdMachine::kCpusChanged));
}

// The kernel's list of online CPUs answers for every CPU directory; a list
// that does not read as one leaves each CPU to its own "online" file.
TEST_F(CpuInventoryTest, TheKernelsOnlineListAnswersForEveryCpu) {
    // CPU 6 is off in its own file, so the answer shows which source was used. The rows with
    // "0,2-3" and "0-7" can only come from the list, while "0-5,7" is also what the single files
    // give. One newline at the end may be missing, but a second one makes the list unreadable.
    struct Case {
        const char *list;
        const char *available;
    } cases[] = {
        {"0-5,7\n", "0-5,7"},
        {"0,2-3\n", "0,2-3"},
        {"0-7", "0-7"},
        // Each CPU's own file: CPU 6 is off there.
        {"0-\n", "0-5,7"},
        {"5-3\n", "0-5,7"},
        {"0-3,,5\n", "0-5,7"},
        {"a\n", "0-5,7"},
        {"\n", "0-5,7"},
        {"", "0-5,7"},
        {"0-70000\n", "0-5,7"},
        {"1234567\n", "0-5,7"},
        {"0-7\n\n", "0-5,7"},
    };
    // The list file lies beside the cpu directories, not inside one of them. It is written last,
    // after the single files that have to yield to it.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        CpuFixtureTree tree;
        tree.cpus(0, 7);
        tree.online(6, '0');
        tree.write(tree.cpuDir() + "/online", c.list);
        StartdMachine machine("node1");
        machine.evaluateCpuInventory();
        EXPECT_EQ(machine.cpuInventory().cpuManager().availCpusBArray().text(), c.available);
    }
}

// With CPU 2 off, the limit of 2 has to choose from CPUs 0, 1 and 3, and it takes the lowest two.
TEST_F(CpuInventoryTest, ACpuLimitOffersTheLowestCpus) {
    CpuFixtureTree tree;
    tree.cpus(0, 3);
    tree.online(2, '0');
    StartdMachine machine("node1");
    machine.cpuInventory().cpuManager().cpuLimit = 2;
    machine.evaluateCpuInventory();
    EXPECT_EQ(machine.cpuInventory().cpuManager().availCpusBArray().text(), "0-1");
    // A remembered selection of the limit's size stays.
    machine.cpuInventory().cpuManager().selection.clearAll();
    // The selection was cleared just before, so it holds exactly CPUs 1 and 3 whatever the first
    // evaluation left in it. Both are online and their count equals the limit, so they win over
    // the lower CPU 0.
    machine.cpuInventory().cpuManager().selection.set(1);
    machine.cpuInventory().cpuManager().selection.set(3);
    machine.evaluateCpuInventory();
    EXPECT_EQ(machine.cpuInventory().cpuManager().availCpusBArray().text(), "1,3");
}

// Enabling partial SMT on 2 cores of 4 threads writes '1' to thread 1 and
// '0' to threads 2 and 3 of each core; a core's first thread (CPU 0 among
// them) is never written, nor a CPU the count did not find.
TEST_F(CpuInventoryTest, SwitchingThreadsWritesOnlyTheirOnlineFiles) {
    // Character k of the bytes belongs to CPU k. "x100x100" therefore means that CPUs 0 and 4 were
    // left alone, 1 and 5 switched on, and the rest switched off.
    struct Case {
        const char *name;
        std::function<int(StartdLinuxPCoreManager &)> run;
        const char *bytes;  // online bytes of CPUs 0-7 after the switch
        int answer;
    } cases[] = {
        {"partial", [](StartdLinuxPCoreManager &m) { return m.enableSMT(SMT_PARTIAL); },
         "x100x100", 1},
        {"on", [](StartdLinuxPCoreManager &m) { return m.enableSMT(SMT_ON); }, "x111x111", 1},
        {"off", [](StartdLinuxPCoreManager &m) { return m.disableSMT(); }, "x000x000", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CpuFixtureTree tree;
        // The starting byte is neither '0' nor '1', so a file that was never written can be told
        // from one that was given its old value again.
        tree.cpus(0, 7, 'x');
        tree.cores(2);
        StartdLinuxPCoreManager cores;
        EXPECT_EQ(c.run(cores), c.answer);
        std::string bytes;
        for (int k = 0; k < 8; ++k) bytes += tree.onlineByte(k);
        EXPECT_EQ(bytes, c.bytes);
    }
    // A gap: CPU 3 has no directory and none is made; CPU 6's file is
    // missing, which fails the switch.
    CpuFixtureTree tree;
    // Nine CPUs less number 3 leave eight directories for the two cores.
    tree.cpus(0, 8);
    std::filesystem::remove_all(tree.cpuPath(3));
    std::filesystem::remove(tree.cpuPath(6) + "/online");
    tree.cores(2);
    StartdLinuxPCoreManager cores;
    // One thread that cannot be switched makes the whole answer 0. The missing file must not be
    // created on the way, as opening it for writing with creation would do.
    EXPECT_EQ(cores.disableSMT(), 0);
    EXPECT_FALSE(std::filesystem::exists(tree.cpuPath(3)));
    EXPECT_FALSE(std::filesystem::exists(tree.cpuPath(6) + "/online"));
    EXPECT_EQ(tree.onlineByte(0), '1');
    // Without cores nothing is written and the switch answers true.
    CpuFixtureTree flat;
    // No device tree is made here, so no cores are known. The switch then has nothing to do, and
    // that counts as success.
    flat.cpus(0, 3, 'x');
    StartdLinuxPCoreManager none;
    EXPECT_EQ(none.disableSMT(), 1);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(flat.onlineByte(k), 'x');
}

// Sends the daemon's report through memory and checks that the receiving machine ends up with the
// same inventory.
TEST_F(CpuInventoryTest, TheMachineReportCarriesTheInventory) {
    CpuFixtureTree tree;
    bigMachine(tree);
    tree.online(31, '0');
    StartdMachine machine("node1");
    machine.initSmtState();
    machine.measure(1234);
    // The writing order is fixed: switch the stream to encoding, route the report with the marks
    // of this round, then close the record. The reader mirrors it, decoding the same bytes and
    // stepping to the record before its first field.
    auto out = NetRecordStream::overMemory();
    out->encode();
    ASSERT_TRUE(machine.routeStartdInfo(*out, machine.takeReportMarks()));
    ASSERT_TRUE(out->endofrecord(1));
    auto in = NetRecordStream::overMemory(out->buffer());
    in->decode();
    ASSERT_TRUE(in->skiprecord());
    ZqMachineGroupInstance instance;
    // The group instance comes first in the record, so it has to be read before the machine even
    // though the test does not look at it.
    ASSERT_TRUE(in->route(static_cast<Element *>(&instance)));
    // A manager's machine, without the daemon's factories.
    TearDown();
    // Built only after the factories are gone, so the comparison also shows that the plain classes
    // can hold what the Linux ones found.
    ZqMachine known("node1");
    ASSERT_TRUE(in->route(static_cast<Element *>(&known)));
    // 32 CPUs less the one switched off.
    EXPECT_EQ(known.get_cpus(), 31);
    const CpuInventory &inv = known.cpuInventory();
    EXPECT_EQ(inv.cpuManager().availCpusBArray().text(), "0-30");
    EXPECT_EQ(mcmText(inv), "0:0=0-7 1:1=8-15 2:2=16-23 3:3=24-30 ");
    // The last 15 characters are exactly the entries of cores 14 and 15, each with its trailing
    // space.
    EXPECT_EQ(coreText(inv).substr(coreText(inv).size() - 15), "14=28-29 15=30 ");
    // The last core has one thread online.
    EXPECT_EQ(inv.smtState, SMT_OFF);
}

// A manager's machine that notes every field it reads.
class NotingMachine : public ZqMachine {
  public:
    using ZqMachine::ZqMachine;
    // Notes the field before handing it on and returns the base class's answer, so the reading
    // itself is unchanged. A field sent twice is noted twice, which is what the counts below rely
    // on.
    int decode(ZQ_Specification spec, ZqStream &s) override {
        codes.push_back(spec);
        return ZqMachine::decode(spec, s);
    }
    std::vector<int> codes;
};

// Managers above version 139 get the boot and the current SMT state, each
// once; older ones and one never heard from get the current state alone.
TEST_F(CpuInventoryTest, OnlyManagersThatKnowThemGetBothSmtFields) {
    CpuFixtureTree tree;
    bigMachine(tree);
    StartdMachine machine("node1");
    machine.initSmtState();
    machine.measure(1234);
    // The boot state is made to differ from the current SMT_ON, so a mix-up of the two fields
    // would show.
    machine.cpuInventory().smtBootState = SMT_OFF;
    struct Case {
        int version;  // 0: never heard from
        int bootFields, smtFields;
    } cases[] = {{139, 0, 1}, {140, 1, 1}, {0, 0, 1}};
    // One machine reports in all three rounds, with its marks taken anew each time. The current
    // SMT state is expected in every report, even though nothing changes between them.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        // Each version gets a manager of its own name. For 0 no version is set at all, which
        // stands for a manager never heard from.
        ZqMachine *manager = Machine::add_machine(string("cm-smt-" + std::to_string(c.version)));
        if (c.version) manager->setLastKnownVersion(c.version);
        auto out = NetRecordStream::overMemory();
        out->encode();
        {
            // The manager reaches the report only through this scope, so the fields must be chosen
            // while it is open. The braces end it before the report is read back.
            PeerScope peer(manager);
            ASSERT_TRUE(machine.routeStartdInfo(*out, machine.takeReportMarks()));
        }
        ASSERT_TRUE(out->endofrecord(1));
        auto in = NetRecordStream::overMemory(out->buffer());
        in->decode();
        ASSERT_TRUE(in->skiprecord());
        ZqMachineGroupInstance instance;
        ASSERT_TRUE(in->route(static_cast<Element *>(&instance)));
        // The receiver is built without the daemon's factories, and SetUp puts them back for the
        // next round.
        TearDown();
        NotingMachine known("node1");
        ASSERT_TRUE(in->route(static_cast<Element *>(&known)));
        SetUp();
        auto count = [&](int code) { return std::count(known.codes.begin(), known.codes.end(), code); };
        EXPECT_EQ(count(ZQ_MachineSmtBootState), c.bootFields);
        EXPECT_EQ(count(ZQ_MachineSmtState), c.smtFields);
        EXPECT_EQ(known.cpuInventory().smtState, SMT_ON);
        // A receiver that got no boot field keeps its starting value.
        EXPECT_EQ(known.cpuInventory().smtBootState, c.bootFields ? SMT_OFF : SMT_NOT_SUPPORTED);
    }
}

// Runs without the fixture and its factories. A valid set with CPU 1 is stored first, so a refused
// element that had cleared or partly replaced it would be noticed.
TEST(CpuInventoryFields, ElementsOfTheWrongFormChangeNothing) {
    CpuInventory inv;
    BitArray cpus;
    cpus.set(1);
    inv.cpuManager().availCpusBArray(cpus);
    // Each row is wrong in one way only: in its kind, its range or its row length. The limit row
    // uses the first number past the largest bit.
    struct Case {
        const char *name;
        ZQ_Specification code;
        Element *value;
    } cases[] = {
        {"not an array", ZQ_MachineAvailableCpus, Element::allocate_int(3)},
        {"a negative CPU", ZQ_MachineAvailableCpus,
         Element::allocate_array({Element::allocate_int(-1)})},
        {"a CPU beyond the limit", ZQ_MachineAvailableCpus,
         Element::allocate_array({Element::allocate_int(BitArray::kMaxBit + 1)})},
        {"a text among the CPUs", ZQ_MachineAvailableCpus,
         Element::allocate_array({Element::allocate_string("0")})},
        {"a node row too short", ZQ_MachineMcms,
         Element::allocate_array({Element::allocate_array({Element::allocate_int(0)})})},
        {"an SMT state out of range", ZQ_MachineSmtState, Element::allocate_int(4)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ElementHolder value(c.value);
        // 0 means refused. The CPU set, the nodes and the SMT state are all checked after each
        // row, because a refusal must leave the fields it did not name alone as well.
        EXPECT_EQ(inv.store(c.code, *value.get()), 0);
        EXPECT_EQ(inv.cpuManager().availCpusBArray().text(), "1");
        EXPECT_TRUE(inv.mcmManager().mcms().empty());
        EXPECT_EQ(inv.smtState, SMT_NOT_SUPPORTED);
    }
}
}  // namespace

namespace {
// The NUMA domain of a network device: the fourth cell of its device-tree
// node's associativity, found through the device's devspec.
TEST(DeviceMcmId, TheDomainComesFromTheAssociativityCells) {
    // The cells are counted from the start of the file, with the leading count as the first: {4,
    // 0, 1, 7, 2} gives 7. Too few cells, a missing file or a path that leads elsewhere gives -1.
    // The first row's devspec has spaces around it, which have to be trimmed.
    struct Case {
        const char *name;
        const char *device;
        const char *devspec;              // null: no devspec file
        std::vector<int32_t> cells;       // empty: no cells file
        int answer;
    } cases[] = {
        {"four cells", "eth0", " /vdevice/l-lan@3 \n", {4, 0, 1, 7, 2}, 7},
        {"two cells", "eth0", "/vdevice/l-lan@3\n", {2, 0, 1}, -1},
        {"cells cut short", "eth0", "/vdevice/l-lan@3\n", {5, 0, 1}, -1},
        {"no devspec", "eth0", nullptr, {4, 0, 1, 7}, -1},
        {"no cells", "eth0", "/vdevice/l-lan@3\n", {}, -1},
        {"a device name that is a path", "../eth0", "/vdevice/l-lan@3\n", {4, 0, 1, 7}, -1},
        {"a devspec leaving the device tree", "eth0", "/../../etc\n", {4, 0, 1, 7}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CpuFixtureTree tree;
        const std::string net = tree.root() + "/sys/class/net/eth0/device";
        std::filesystem::create_directories(net);
        // A null pointer leaves the device directory in place without the file, which is a
        // different case from an empty file.
        if (c.devspec) tree.write(net + "/devspec", c.devspec);
        const std::string node = tree.root() + "/device-tree/vdevice/l-lan@3";
        std::filesystem::create_directories(node);
        // An empty vector means no file. Otherwise the integers are written as raw bytes in the
        // host's own order.
        if (!c.cells.empty())
            tree.write(node + "/kvo,associativity",
                       std::string(reinterpret_cast<const char *>(c.cells.data()),
                                   c.cells.size() * sizeof(int32_t)));
        StartdLinuxMcmManager manager;
        EXPECT_EQ(manager.getDeviceMcmId(c.device), c.answer);
    }
}
}  // namespace
