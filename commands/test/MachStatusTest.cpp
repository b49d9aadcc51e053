// zqrstatus's records and listings from machine objects: the state texts
// and their short forms, the caps and the widened columns, the machine
// order, the summaries and the resource names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "commands/zqrstatus/MachStatusFormats.h"
#include "commands/zqrstatus/MachStatusRecords.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/model/ZqResource.h"
#include "testing/LogCapture.h"

namespace {
// The short form of a state it does not know: three question marks in
// parentheses.
const std::string kUnknown = "(" + std::string(3, '?') + ")";

TEST(MachStatusRecord, StatesCapsAndResourcesFromTheMachine) {
    struct Case {
        int scheddState;
        const char *scheddText;
        int scheddAvail;
    } cases[] = {{0, "Avail", 1}, {1, "Drained", 1}, {5, "Unknown", 1}, {7, "Down", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.scheddState);
        ZqMachine m(string("m1"));
        m.set_schedd_state(c.scheddState);
        m.set_startd_state(string("Down"));
        m.set_keyboard_idle(12000);
        m.set_load_average(-1);
        m.resources().append(new ZqResource(string("ConsumableMemory"), 10));
        m.resources().append(new ZqResource(string("ConsumableMemory"), 10));
        MACH_STATUS_SHORT rec;
        CreateMachStatusShort(&m, &rec, "", 0);
        EXPECT_EQ(rec.schedd_state, c.scheddText);
        EXPECT_EQ(rec.schedd_avail, c.scheddAvail);
        EXPECT_EQ(rec.startd_avail, 0);
        EXPECT_EQ(rec.idle, 9999);
        EXPECT_EQ(rec.load_avg, 0);
        EXPECT_EQ(rec.resources, "ConsumableMemory(10,10)") << "the same text once";
        CreateMachStatusShort(&m, &rec, "", 1);
        EXPECT_EQ(rec.resources, "") << "-W leaves the resources out";
    }
}

TEST(MachStatusRecord, ShortStateForms) {
    const std::pair<const char *, std::string> cases[] = {
        {"running", "Run"}, {"Suspend", "Suspnd"}, {"Drained", "Drned"}, {"Draining", "Drning"},
        {"Flushed", kUnknown}, {"", kUnknown}, {nullptr, kUnknown}, {"IDLE", "Idle"},
    };
    for (const auto &[state, brief] : cases)
        EXPECT_EQ(ShortenState(state), brief) << (state ? state : "null");
}

TEST(MachStatusRecord, TheOrderIsArchitectureSystemNameWhereBothHaveThem) {
    auto rec = [](const char *arch, const char *opsys, const char *name) {
        MACH_STATUS_SHORT r;
        r.arch = arch;
        r.opsys = opsys;
        r.name = name;
        return r;
    };
    std::vector<MACH_STATUS_SHORT> recs = {rec("x86", "Linux", "c"), rec("ppc", "AIX", "b"),
                                           rec("x86", "Linux", "a"), rec("x86", "AIX", "d")};
    std::vector<MACH_STATUS_SHORT *> ptrs;
    for (auto &r : recs) ptrs.push_back(&r);
    std::qsort(ptrs.data(), ptrs.size(), sizeof(MACH_STATUS_SHORT *), Name_Comp);
    std::vector<std::string> names;
    for (auto *p : ptrs) names.push_back(p->name);
    EXPECT_EQ(names, (std::vector<std::string>{"b", "d", "a", "c"}));
    MACH_STATUS_SHORT noArch = rec("", "Linux", "z"), other = rec("x86", "Linux", "z");
    const MACH_STATUS_SHORT *a = &noArch, *b = &other;
    EXPECT_EQ(Name_Comp(&a, &b), 0) << "an architecture only one has does not count";
}

TEST(MachStatusSummary, MachinesWithoutArchitectureCountAsUnknown) {
    std::vector<ARCH_OPSYS_SUMMARY> summary;
    ZqMachine known(string("k")), bare1(string("b1")), bare2(string("b2"));
    known.set_architecture(string("x86"));
    known.set_opsys(string("Linux"));
    AppendToArchOpsysSummary(&known, summary);
    AppendToArchOpsysSummary(&bare1, summary);
    AppendToArchOpsysSummary(&bare2, summary);
    AppendToArchOpsysSummary(&known, summary);
    ASSERT_EQ(summary.size(), 2u);
    EXPECT_EQ(summary[0].key, "Unknown Arch");
    EXPECT_EQ(summary[0].machines, 2);
    EXPECT_EQ(summary[1].key, "x86/Linux");
    EXPECT_EQ(summary[1].machines, 2);

    std::vector<MACH_STATUS_SUMMARY> machines(2);
    machines[0].name = "a";
    machines[1].name = "b";
    machines[1].aliases = {"b.alias"};
    std::vector<std::string> extra;
    MACH_STATUS_SHORT seen;
    seen.name = "B.ALIAS";
    seen.schedd_avail = 1;
    UpdateMachStatusSummary(seen, machines, extra);
    seen.name = "c";
    UpdateMachStatusSummary(seen, machines, extra);
    EXPECT_EQ(machines[1].seen, 1);
    EXPECT_EQ(machines[1].schedd_avail, 1);
    EXPECT_EQ(machines[0].seen, 0);
    EXPECT_EQ(extra, (std::vector<std::string>{"c"}));
}

TEST(MachStatusFormat, NumberHelpers) {
    EXPECT_EQ(p_imax(-3, 10), 0);
    EXPECT_EQ(p_imax(1000000, 999999), 999999);
    EXPECT_EQ(z_imax(-3, 10), -1);
    EXPECT_EQ(z_imax64(5, 3), 3);
    EXPECT_EQ(p_dmax(123456, 99999), 99999);
    EXPECT_STREQ(p_ndec(0.5), "%.2f");
    EXPECT_STREQ(p_ndec(150.25), "%.1f");
    EXPECT_STREQ(p_ndec(999.9), "%.0f");
}

// The short table's rows of the records.
std::vector<std::string> shortRows(std::vector<MACH_STATUS_SHORT> recs) {
    std::vector<MACH_STATUS_SHORT *> ptrs;
    for (auto &r : recs) ptrs.push_back(&r);
    LogCapture capture(1);
    Set_ShortFormat_Flags(ptrs.data(), static_cast<int>(ptrs.size()));
    DisplayShortFormat(PASS_HEADER, ptrs[0]);
    for (auto *p : ptrs) DisplayShortFormat(PASS_ROW, p);
    return capture.lines();
}

TEST(MachStatusFormat, ShortTableCapsAndWidensForEveryRow) {
    MACH_STATUS_SHORT a, b;
    a.name = "a";
    a.inq = 12345;
    a.load_avg = 150.25;
    a.schedd_state = "Avail";
    a.startd_state = "Running";
    b.name = "b";
    b.inq = 1000000;
    b.load_avg = 123456;
    b.idle = 9999;
    std::vector<std::string> rows = shortRows({a, b});
    ASSERT_EQ(rows.size(), 3u);
    const std::string pad(24, ' ');
    EXPECT_EQ(rows[0], "Name" + std::string(22, ' ') + "Schedd InQ    Act    Startd LdAvg Idle Arch      OpSys    \n");
    EXPECT_EQ(rows[1], "a" + pad + " Avail   12345      0 Run    150.2    0                    \n");
    EXPECT_EQ(rows[2], "b" + pad + " " + kUnknown + "  999999      0 " + kUnknown +
                           "  99999 9999                    \n");
}

TEST(MachStatusFormat, RawAndFormattedCells) {
    MACH_STATUS_SHORT a, b;
    a.name = "a";
    a.load_avg = 0.5;
    a.virt_mem = 3000000000LL;
    b.name = "b";
    b.virt_mem = -4;
    b.cpus = 20000;
    std::vector<MACH_STATUS_SHORT *> ptrs = {&a, &b};
    const int cats[] = {CAT_N, CAT_V, CAT_CPU};
    const int raw[] = {CAT_N, CAT_L};
    LogCapture capture(1);
    Set_F_FORMAT_Flags(ptrs.data(), 2);
    DisplayUser_F_Format(PASS_HEADER, cats, 3, &a);
    DisplayUser_F_Format(PASS_ROW, cats, 3, &a);
    DisplayUser_F_Format(PASS_ROW, cats, 3, &b);
    DisplayUser_R_Format(raw, 2, &a);
    DisplayUser_R_Format(raw, 2, nullptr);
    const std::vector<std::string> lines = capture.lines();
    ASSERT_EQ(lines.size(), 4u);
    const std::string name(24, ' ');
    EXPECT_EQ(lines[0], "Name" + std::string(22, ' ') + "FreeVMemory" + std::string(10, ' ') + "Cpus \n");
    EXPECT_EQ(lines[1], "a" + name + " 3000000000" + std::string(11, ' ') + "0    \n");
    EXPECT_EQ(lines[2], "b" + name + " -1" + std::string(19, ' ') + "9999 \n");
    EXPECT_EQ(lines[3], "a!0.50\n");
}

TEST(MachStatusFormat, ResourceTableNamesAreCutMarkedAndWidenedWithW) {
    const std::string forty(40, 'n');
    MACH_STATUS_SHORT up, down;
    up.name = forty;
    up.startd_avail = 1;
    up.resources = "ConsumableMemory(1,2)";
    down.name = forty;
    down.startd_avail = 0;
    {
        LogCapture capture(1);
        W_option = 0;
        init_default_disp_recs();
        DisplayMachineResourceFormat(PASS_ROW, &up);
        DisplayMachineResourceFormat(PASS_ROW, &down);
        DisplayResourceNotes();
        const std::vector<std::string> lines = capture.lines();
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[0], std::string(29, 'n') + "- ConsumableMemory(1,2)" + std::string(28, ' ') + "\n");
        EXPECT_EQ(lines[1], std::string(28, 'n') + "-# " + std::string(49, ' ') + "\n");
        EXPECT_EQ(lines[2], "\n");
        EXPECT_EQ(lines[3], "Tarv_startd daemons of machines with \"#\" appended to their names are down.\n");
    }
    LogCapture capture(1);
    W_option = 1;
    init_default_disp_recs();
    DisplayMachineResourceFormat(PASS_MEASURE, &down);
    DisplayMachineResourceFormat(PASS_ROW, &up);
    DisplayMachineResourceFormat(PASS_ROW, &down);
    W_option = 0;
    const std::vector<std::string> lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(0, 42), forty + "  ") << "whole, in the widened column";
    EXPECT_EQ(lines[1].substr(0, 42), forty + "# ");
}

}  // namespace
