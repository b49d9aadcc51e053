// The machine report as a manager reads it: the group instance, then the
// machine with what this daemon knows; what it does not know is left as
// the manager had it.
#include "startd/StartdMachine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/model/ZqMachineGroupInstance.h"
#include "runtime/model/Types.h"
#include "runtime/stream/ZqStream.h"
#include "testing/LogCapture.h"

namespace {
TEST(StartdMachine, TheReportCarriesOnlyWhatTheDaemonKnows) {
    StartdMachine machine("node1");
    machine.set_fenced(1);  // not the daemon's to report
    machine.measure(1234);
    auto out = NetRecordStream::overMemory();
    out->encode();
    ASSERT_TRUE(machine.routeStartdInfo(*out, machine.takeReportMarks()));
    ASSERT_TRUE(out->endofrecord(1));

    auto in = NetRecordStream::overMemory(out->buffer());
    in->decode();
    ASSERT_TRUE(in->skiprecord());
    ZqMachineGroupInstance instance;
    ASSERT_TRUE(in->route(static_cast<Element *>(&instance)));
    EXPECT_EQ(instance.cpus, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_GT(instance.realMemory, 0);
    EXPECT_STREQ(instance.opsys.c_str(), "Linux");
    ZqMachine known("node1");
    known.set_schedd_state(7);
    known.set_fenced(0);
    ASSERT_TRUE(in->route(static_cast<Element *>(&known)));
    EXPECT_EQ(known.get_cpus(), instance.cpus);
    EXPECT_EQ(known.startd_configtime(), 1234);
    EXPECT_EQ(known.startd_running(), 1);
    EXPECT_STREQ(known.architecture().c_str(), instance.architecture.c_str());
    EXPECT_EQ(known.schedd_state(), 7);
    EXPECT_EQ(known.fenced(), 0);
    // Routed otherwise (a job's machine list, say) the machine is whole.
    auto whole = NetRecordStream::overMemory();
    whole->encode();
    ASSERT_TRUE(whole->route(static_cast<Element *>(&machine)));
    ASSERT_TRUE(whole->endofrecord(1));
    auto back = NetRecordStream::overMemory(whole->buffer());
    back->decode();
    ASSERT_TRUE(back->skiprecord());
    ZqMachine copy("node1");
    ASSERT_TRUE(back->route(static_cast<Element *>(&copy)));
    EXPECT_EQ(copy.fenced(), 1);
}

// The change bits: a new machine and every re-marking carry the standard
// report set, the feature list only without a group or in a "+" group;
// codes outside the set's range are ignored.
TEST(StartdMachine, TheStandardReportSetIsMarkedAnewAndCodesOutsideTheSetAreIgnored) {
    const std::vector<int> standard = {
        25003, 25006, 25012, 25014, 25029, 25031, 25034, 25035, 25037, 25041, 25054,
        25074, 25083, 25086, 25087, 25090, 25091, 25116, 25117, 25118, 25119, 25120,
        25132, 25136, 25149, 25150, 25155, 25156, 25157, 25163, 25164};
    std::vector<int> withFeatures = standard;
    withFeatures.insert(withFeatures.begin() + 4, ZQ_MachineFeatures);
    const struct {
        const char *group;
        bool features;
    } groups[] = {{"", true}, {"+west", true}, {"west", false}, {"w+", false}};
    for (const auto &g : groups) {
        StartdMachine machine("node1");
        EXPECT_EQ(machine.changedFields().codes(), withFeatures) << "new machine";
        machine.set_machine_group(string(g.group));
        machine.set_cpus(machine.get_cpus() + 4);  // a field outside the set
        machine.setChangebits();
        EXPECT_EQ(machine.changedFields().codes(), g.features ? withFeatures : standard)
            << g.group;
    }
    StartdMachine machine("node1");
    machine.resetChangebits();
    EXPECT_EQ(machine.changedFields().count(), 0);
    // The first and last codes of the range count; the ones beside them do
    // not, nor the run policy's code.
    for (int code : {25000, 25001, 25200, 25201, StartdMachine::kPrestartedStartersChanged})
        machine.setChangebit(code);
    EXPECT_EQ(machine.changedFields().codes(), (std::vector<int>{25001, 25200}));
}

TEST(StartdMachine, TheDisplayNamesEachMarkedCodeOrGivesItsNumber) {
    constexpr int kUnnamed = 25199;
    ASSERT_STREQ(specification_name(kUnnamed), "UNKNOWN");
    StartdMachine machine("node1");
    machine.resetChangebits();
    machine.setChangebit(kUnnamed);
    machine.setChangebit(ZQ_MachineFeatures);
    LogCapture log(3);
    machine.displayChangebits();
    EXPECT_EQ(log.lines(), std::vector<std::string>{"ZQ_MachineFeatures 25199 \n"});
}
}  // namespace
