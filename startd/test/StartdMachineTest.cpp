// The machine report as a manager reads it: the group instance, then the
// machine with what this daemon knows; what it does not know is left as
// the manager had it.
#include "startd/StartdMachine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "runtime/model/ZqMachineGroupInstance.h"
#include "runtime/stream/ZqStream.h"

namespace {
TEST(StartdMachine, TheReportCarriesOnlyWhatTheDaemonKnows) {
    StartdMachine machine("node1");
    machine.set_fenced(1);  // not the daemon's to report
    machine.measure(1234);
    auto out = NetRecordStream::overMemory();
    out->encode();
    ASSERT_TRUE(machine.routeStartdInfo(*out));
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
}  // namespace
