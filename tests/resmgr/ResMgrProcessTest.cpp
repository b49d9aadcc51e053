// The resource manager as a real process: started on a configuration in a
// scratch directory with reserved ports, reached over loopback by the real
// job-queue daemon (as localhost) and by the machine-report client as the
// machines 127.0.0.3 and up. 127.0.0.4 is configured to run neither daemon;
// 127.0.0.5 is not configured at all.
#include <gtest/gtest.h>
#include "tests/resmgr/ResMgrSite.h"

namespace {

// Runs the daemon as a child process and judges it from outside, by its replies, its exit status,
// its log and the bytes of its keys file. A test prepares a Site, starts the daemon on it and
// sends reports from loopback addresses that stand for machines. The daemon works on its own time,
// so a test waits for a log line with waitFor before it counts others with countOf. Both look at
// the whole log, which lives on through a restart, so expected counts add up through a test and
// the order of the steps matters.
TEST(ResMgrProcess, TheRealScheddAndASecondMachineKeepTheirRangesOverKillAndRestart) {
    Site site;
    auto resmgr = startResMgr(site);
    {
        std::vector<std::string> log = linesOf(site.log());
        EXPECT_GE(indexOf(log, "TARV_RESOURCE_MANAGER_DAEMON STARTING UP"), 0);
        EXPECT_LT(indexOf(log, "Job Key Sets file is new"), indexOf(log, "STARTING UP"));
        EXPECT_GE(indexOf(log, "Machine Update Interval = 300"), 0);
    }
    // A fresh spool: "keys" 0660 holding no set.
    struct stat st {};
    ASSERT_EQ(stat(site.keys().c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    auto schedd = std::make_unique<Program>(
        TARV_SCHEDD, std::vector<string>{"Tarv_schedd", "-f"}, envOf(site));
    ASSERT_TRUE(waitFor(site.dir + "/ScheddLog", "Setting job key range to 00010000."));
    // Ranges go out in steps of 0x10000 in the order of first requests: the real daemon asked
    // first and holds 0x10000, so this machine gets 0x20000.
    EXPECT_EQ(resetFrom("127.0.0.3", site), 0x20000);
    const std::vector<char> keys = bytesOf(site.keys());

    // SIGKILL leaves the daemon no moment to save anything on its way out, so what the restarted
    // one knows of the ranges must already be in the keys file. Program gives a death by signal as
    // 128 plus the signal, here 137.
    resmgr->signal(SIGKILL);
    EXPECT_EQ(resmgr->exitCode(), 128 + SIGKILL);
    resmgr = startResMgr(site, 2);
    // The kill has to come before the next statement: make_unique starts the new daemon before the
    // assignment destroys the old Program, and two of them would otherwise run at once on the same
    // ports.
    schedd->signal(SIGKILL);
    schedd = std::make_unique<Program>(TARV_SCHEDD, std::vector<string>{"Tarv_schedd", "-f"},
                                       envOf(site));
    EXPECT_TRUE(waitFor(site.dir + "/ScheddLog", "Setting job key range to 00010000.", 2));
    EXPECT_EQ(resetFrom("127.0.0.3", site), 0x20000);
    EXPECT_EQ(bytesOf(site.keys()), keys) << "known names must not change the file";
    // Two machines asked for the first time before the kill. The count staying at 2 shows that the
    // restarted manager knew both names from the file.
    EXPECT_EQ(countOf(site.log(), "requests JobKeySet for the first time"), 2);
}

TEST(ResMgrProcess, ReportSequencesSetTheFlagsAndRaiseTheirEvents) {
    Site site;
    auto resmgr = startResMgr(site);
    const std::string log = site.log();
    standin::RegistrationTaker taker("127.0.0.3", site.scheddPort, site.dir + "/schedd-events");
    ASSERT_TRUE(taker.listening());

    // ScheddReset twice: the same start, one send-all, two full lists.
    {
        auto c = clientFrom("127.0.0.3", site);
        EXPECT_EQ(c.scheddReset(), 0x10000);
        EXPECT_EQ(c.scheddReset(), 0x10000);
    }
    ASSERT_TRUE(waitFor(log, "New Send All Command not queued for machine 127.0.0.3"));
    // The second reset finds the daemon already marked up, so the line for the change appears
    // once, while the event two lines below is raised for both resets.
    EXPECT_EQ(countOf(log, "Schedd on machine 127.0.0.3 is up"), 1);
    ASSERT_TRUE(waitFor(site.dir + "/schedd-events", "registrations 1 action 0", 2));
    EXPECT_EQ(countOf(log, "Send ZQR_JOB_MGR_UP_EVENT to all registered processes."), 2);

    // ScheddInfo with a state other than 0 takes the daemon down; state 0
    // brings it up again; ScheddShutdown takes it down for good.
    {
        auto c = clientFrom("127.0.0.3", site);
        standin::MachineShape shape{"127.0.0.3"};
        shape.scheddState = 1;
        EXPECT_TRUE(c.scheddInfo(shape));
        ASSERT_TRUE(waitFor(log, "Schedd on machine 127.0.0.3 is down"));
        shape.scheddState = 0;
        EXPECT_TRUE(c.scheddInfo(shape));
        // The count is 2 because the resets above wrote this line once already. For the same
        // reason the registrations reach 3 below: two from the resets and one from this return to
        // state 0.
        ASSERT_TRUE(waitFor(log, "Schedd on machine 127.0.0.3 is up", 2));
        EXPECT_TRUE(waitFor(site.dir + "/schedd-events", "registrations 1 action 0", 3));
        EXPECT_TRUE(c.scheddShutdown());
        ASSERT_TRUE(waitFor(log, "Schedd on machine 127.0.0.3 is down", 2));
        // One event for the report with state 1 and one for the shutdown.
        EXPECT_EQ(countOf(log, "Send ZQR_JOB_MGR_DOWN_EVENT"), 2);
    }

    // StartdShutdown with no StartdInfo before still sends MachineDown.
    EXPECT_TRUE(clientFrom("127.0.0.6", site).startdShutdown());
    ASSERT_TRUE(waitFor(log, "Send ZQR_MACHINE_DOWN_EVENT for machine 127.0.0.6"));

    // StartdInfo: config, then update with the same stamp, config with a
    // new one; after a StartdShutdown the first report is config again.
    {
        auto c = clientFrom("127.0.0.7", site);
        standin::MachineShape shape{"127.0.0.7"};
        const std::string config = "Send ZQR_MACHINE_CONFIG_EVENT for machine 127.0.0.7";
        const std::string update = "Send ZQR_MACHINE_UPDATE_EVENT for machine 127.0.0.7";
        EXPECT_TRUE(c.startdInfo(shape));
        ASSERT_TRUE(waitFor(log, config));
        EXPECT_EQ(countOf(log, "Marking startd available in machine object for 127.0.0.7"), 1);
        EXPECT_TRUE(c.startdInfo(shape));
        ASSERT_TRUE(waitFor(log, update));
        shape.configTime = 2;
        EXPECT_TRUE(c.startdInfo(shape));
        ASSERT_TRUE(waitFor(log, config, 2));
        // The stamp stays 2 from here on, so the third config event can come from the shutdown
        // alone; without it the same report would count as an update. The shutdown also clears the
        // mark of the execution daemon, which is why the marking line reaches 2.
        EXPECT_TRUE(c.startdShutdown());
        EXPECT_TRUE(c.startdInfo(shape));
        ASSERT_TRUE(waitFor(log, config, 3));
        EXPECT_EQ(countOf(log, "Marking startd available in machine object for 127.0.0.7"), 2);
        EXPECT_EQ(countOf(log, update), 1);
        // Reports that cannot be decoded change nothing and raise nothing:
        // one cut in its machine group instance, one in its machine.
        for (bool instanceWhole : {false, true}) {
            // The lambda returns true although the body is incomplete, so this checks that the
            // bytes were sent and not that they were understood. The first pass puts three
            // integers where the group instance belongs; the second sends a whole instance and
            // puts them where the machine would follow.
            EXPECT_TRUE(c.send(20, [instanceWhole](ConnectionStream &s) {
                ZqMachineGroupInstance instance;
                if (instanceWhole && !s.route(static_cast<Element *>(&instance))) return false;
                int partOfAnObject[] = {instanceWhole ? 6 : 177, 2, 25001};
                for (int &w : partOfAnObject)
                    if (!s.route(w)) return false;
                return true;
            }));
        }
        // This message belongs to the second of the two broken reports. Both went over one
        // connection, so once it is in the log the first has been handled too and its message can
        // be counted.
        ASSERT_TRUE(waitFor(log, "Cannot receive update info from startd at 127.0.0.7"));
        EXPECT_EQ(countOf(log,
                          "Cannot receive ZqMachineGroupInstance update info from startd at "
                          "127.0.0.7"),
                  1);
        // Adapters: a StartdInfo naming one twice gives the machine one; a
        // SendAllAdapters that names them again leaves the monitor asleep,
        // one that cannot be read leaves them unconfirmed and wakes it.
        const std::string adapterEvent =
            "Send ZQR_MACHINE_UPDATE_ADAPTER_EVENT for machine 127.0.0.7";
        shape.adapters = {"eth0", "ib0", "eth0"};
        EXPECT_TRUE(c.startdInfo(shape));
        EXPECT_TRUE(c.sendAllAdapters(shape));
        ASSERT_TRUE(waitFor(log, adapterEvent));
        // Config still at 3 and update at 2 settle two things at once: the broken reports raised
        // neither event, and the report with the adapters counts as an update because its stamp is
        // still 2.
        EXPECT_EQ(countOf(log, config), 3);
        EXPECT_EQ(countOf(log, update), 2);
        // This has to be checked before the broken list below is sent, since that one wakes the
        // monitor and the line would then be there.
        EXPECT_EQ(countOf(log, "Entering Monitor Machines interval"), 0);
        EXPECT_TRUE(c.send(120, [](ConnectionStream &s) {
            int partOfAMachine[] = {6, 2, 25001};
            for (int &w : partOfAMachine)
                if (!s.route(w)) return false;
            return true;
        }));
        ASSERT_TRUE(waitFor(log, adapterEvent, 2));
        EXPECT_EQ(countOf(log, "Error receiving machine context from Startd at 127.0.0.7"), 1);
        EXPECT_TRUE(waitFor(log, "Entering Monitor Machines interval"));
        shape.adapters = {"eth0", "eth0"};
        EXPECT_TRUE(c.startdInfo(shape));
        ASSERT_TRUE(waitFor(log, update, 3));
        // The reconfiguration writes the adapters held for a machine to the log, and the test
        // reads the stored list from there. The last report named eth0 twice and no ib0, so a size
        // of 1 shows both that the duplicate was folded and that the earlier ib0 is gone.
        resmgr->signal(SIGHUP);
        ASSERT_TRUE(waitFor(log, "Re reading config file"));
        EXPECT_TRUE(
            waitFor(log, "The adapter \"eth0\" is in machine 127.0.0.7 with type ethernet"));
        EXPECT_EQ(countOf(log, "Machine adapter list size is 1"), 1);
        EXPECT_EQ(countOf(log, "The adapter \"eth0\" is in machine 127.0.0.7"), 1);
    }

    // A fenced job-queue daemon's reports are read and dropped.
    {
        auto c = clientFrom("127.0.0.8", site);
        standin::MachineShape shape{"127.0.0.8"};
        shape.fenced = 1;
        EXPECT_TRUE(c.scheddInfo(shape));
        ASSERT_TRUE(waitFor(log, "SCHEDD update for \"127.0.0.8\" discarded. Schedd has been fenced."));
        // A reset carries no fenced flag of its own. It is refused because the manager remembers
        // the flag from the report before, even though it discarded the rest of that report.
        EXPECT_EQ(c.scheddReset(), std::nullopt);
        EXPECT_EQ(countOf(log, "ScheddReset command for \"127.0.0.8\" discarded"), 1);
    }

    // The spool takeover check: the machines above as source and target.
    struct Case {
        const char *source, *target;
        int ack;
    } cases[] = {
        {"127.0.0.200", "127.0.0.201", 3},  // neither known: the target decides
        {"127.0.0.3", "127.0.0.8", 4},      // source known and not fenced
        {"127.0.0.8", "127.0.0.3", 2},      // target fine, job not in the store
        {"127.0.0.8", "127.0.0.8", 5},      // target fenced
    };
    for (const Case &k : cases)
        EXPECT_EQ(clientFrom("127.0.0.9", site).moveSpoolJobs("j.1", k.source, k.target), k.ack)
            << k.source << " -> " << k.target;
    // A request short of a string gets no reply; the next one is served.
    EXPECT_EQ(clientFrom("127.0.0.9", site).moveSpoolJobs("j.1", "a", "b", 2), std::nullopt);
    EXPECT_EQ(countOf(log, "Error receiving schedd_host"), 1);
    EXPECT_EQ(clientFrom("127.0.0.9", site).moveSpoolJobs("j.1", "x", "y"), 3);

    resmgr->signal(SIGTERM);
    EXPECT_EQ(resmgr->exitCode(), 0);
}

TEST(ResMgrProcess, MachinesOfOneShapeShareTheirMachineGroupInstance) {
    Site site;
    site.write("Tarv_admin",
               "localhost: type = machine\n    alias = $(HOST)\n"
               "racks: type = machine_group\n"
               "127.0.0.6: type = machine\n127.0.0.7: type = machine\n"
               "127.0.0.8: type = machine\n    machine_group = racks\n");
    site.configure();
    auto resmgr = startResMgr(site);
    const std::string log = site.log();
    // The daemon puts this prefix before the lines it writes while sorting a machine into an
    // instance, so counting it counts the moves of all machines together.
    const std::string label = "int ResMgrMachine::receive_machine_group_instance(ZqStream&): ";
    struct Case {
        const char *machine;
        int cpus;
        // Each line then in the log as often as said.
        std::vector<std::pair<std::string, int>> lines;
    } cases[] = {
        {"127.0.0.6", 4, {{"adding machine 127.0.0.6 to new_mgi zq_default_group.1.", 1}}},
        {"127.0.0.7", 4, {{"adding machine 127.0.0.7 to similar_mgi zq_default_group.1.", 1}}},
        // Another group: an instance of its own though the shape is alike.
        {"127.0.0.8", 4, {{"adding machine 127.0.0.8 to new_mgi racks.1.", 1}}},
        // The same shape again changes nothing.
        {"127.0.0.6", 4, {{"adding machine 127.0.0.6 to", 1}}},
        {"127.0.0.6",
         8,
         {{"removing machine 127.0.0.6 from cur_mgi zq_default_group.1.", 1},
          {"adding machine 127.0.0.6 to new_mgi zq_default_group.2.", 1}}},
        // The last member leaves: the old instance goes, the name is not
        // given again.
        {"127.0.0.7",
         8,
         {{"removing machine 127.0.0.7 from cur_mgi zq_default_group.1.", 1},
          {"adding machine 127.0.0.7 to similar_mgi zq_default_group.2.", 1}}},
        {"127.0.0.7",
         2,
         {{"removing machine 127.0.0.7 from cur_mgi zq_default_group.2.", 1},
          {"adding machine 127.0.0.7 to new_mgi zq_default_group.3.", 1}}},
    };
    std::map<std::string, int> reports;
    for (const Case &k : cases) {
        standin::MachineShape shape{k.machine};
        shape.cpus = k.cpus;
        ASSERT_TRUE(clientFrom(k.machine, site).startdInfo(shape)) << k.machine;
        // The awaited text is the common tail of the config and the update event, so the wait
        // holds whichever of the two a report raises.
        ASSERT_TRUE(
            waitFor(log, "for machine " + std::string(k.machine) + " to all registered processes.",
                    ++reports[k.machine]));
        for (const auto &[line, times] : k.lines)
            EXPECT_EQ(countOf(log, line), times) << k.machine << " " << k.cpus << ": " << line;
    }
    // By case the moves are 1, 1, 1, 0, 2, 2 and 2, which makes 9: joining writes one line,
    // changing instance writes a removal and an addition, and the repeated shape writes none. An
    // unexpected move that no case names would show up here.
    EXPECT_EQ(countOf(log, label), 9);
}

TEST(ResMgrProcess, EnforcedConsumablesAreHeldToWhatTheMachineReports) {
    Site site;
    site.write("Tarv_admin",
               "localhost: type = machine\n    alias = $(HOST)\n"
               "127.0.0.7: type = machine\n"
               "    resources = ConsumableCpus(8) ConsumableMemory(4gb) ConsumableCpus(lots)\n"
               "127.0.0.9: type = machine\n    resources = ConsumableCpus(8)\n"
               "    resource_enforcement = false\n");
    const std::string enforced =
        "ENFORCED_RESOURCES = ConsumableCpus ConsumableMemory ConsumableVirtualMemory "
        "ConsumableLargePageMemory Gpus\n";
    site.configure(enforced);
    auto resmgr = startResMgr(site);
    const std::string log = site.log();
    // A resource that cannot be parsed costs that entry alone. The valid ConsumableCpus(8) of the
    // same machine stays in force, as the limit of 8 in the cases below shows.
    EXPECT_EQ(countOf(log,
                      "The resource \"ConsumableCpus(lots)\" of machine 127.0.0.7 is not "
                      "name(amount); it is left out."),
              1);
    EXPECT_EQ(countOf(log, "ENFORCED_RESOURCES names \"Gpus\", which is no consumable resource"),
              1);

    using Resources = std::vector<std::pair<std::string, int64_t>>;
    struct Case {
        const char *what;
        const char *machine;
        standin::MachineShape shape;
        // Lines and how often the log holds each once the report is applied.
        std::vector<std::pair<std::string, int>> lines;
    };
    // The cpus are what the machine has, the resources are the consumable amounts its report
    // claims. The cases set the two apart to see which one wins.
    auto shape = [](const char *name, int cpus, Resources resources) {
        standin::MachineShape s{name};
        s.cpus = cpus;
        s.resources = std::move(resources);
        return s;
    };
    const std::string cpusLine = "ConsumableCpus current value ";
    // The CPU amount is held to the smaller of the reported CPUs and the configured 8: with 4 CPUs
    // the claim of 8 becomes 4, with 16 the claim of 16 becomes 8, and a claim of 8 with 16 CPUs
    // already fits. Counts cover the whole log, so the 2 in the third and fourth case means that
    // nothing was added after the first two. The cases therefore depend on their order.
    Case cases[] = {
        {"fewer CPUs than configured",
         "127.0.0.7",
         shape("127.0.0.7", 4, {{"ConsumableCpus", 8}}),
         {{cpusLine + "8 is different with the actual available value Startd reported. "
                      "Resetting to 4.",
           1}}},
        {"more CPUs: never above the configured 8",
         "127.0.0.7",
         shape("127.0.0.7", 16, {{"ConsumableCpus", 16}}),
         {{cpusLine + "16 is different with the actual available value Startd reported. "
                      "Resetting to 8.",
           1}}},
        {"the configured amount left alone",
         "127.0.0.7",
         shape("127.0.0.7", 16, {{"ConsumableCpus", 8}}),
         {{cpusLine, 2}}},
        {"a machine outside the enforcement",
         "127.0.0.9",
         shape("127.0.0.9", 4, {{"ConsumableCpus", 8}}),
         {{cpusLine, 2}}},
        {"memory and swap 0",
         "127.0.0.7",
         [&] {
             standin::MachineShape s = shape(
                 "127.0.0.7", 8, {{"ConsumableMemory", 4096}, {"ConsumableVirtualMemory", 8192}});
             // The two amounts are held to different fields. Memory goes by realMemory, so 4096
             // becomes 2048; virtual memory goes by totalRealMemory plus swap, so 8192 becomes
             // 3072 + 0. Unequal values keep a mix-up of the fields from passing.
             s.realMemory = 2048;
             s.totalRealMemory = 3072;
             return s;
         }(),
         {{"ConsumableMemory initial value 4096 is greater than Startd reported value. "
           "Resetting to 2048.",
           1},
          {"RXB(startdInfo): total real memory+large page(3072)", 1},
          {"swap space(", 0},
          {"ConsumableVirtualMemory initial_vmemory=8192, max consumable vmem=3072 ", 1},
          {"ConsumableVirtualMemory initial value 8192 is greater than Startd reported value.  "
           "Resetting to 3072.",
           1}}},
        {"swap counts in kilobytes",
         "127.0.0.7",
         [&] {
             standin::MachineShape s = shape("127.0.0.7", 8, {{"ConsumableVirtualMemory", 8192}});
             s.totalRealMemory = 3072;
             // 2097152 kilobytes are 2048 megabytes, and 3072 + 2048 gives the limit of 5120.
             // Without the conversion the limit would lie far above the claimed 8192 and nothing
             // would be reset.
             s.swapSpace = 2097152;
             return s;
         }(),
         {{"total real memory+large page(3072) swap space(2097152) ", 1},
          {"initial_vmemory=8192, max consumable vmem=5120 ", 1},
          {"Resetting to 5120.", 1}}},
        {"large pages",
         "127.0.0.7",
         [&] {
             standin::MachineShape s = shape("127.0.0.7", 8, {{"ConsumableLargePageMemory", 1024}});
             // A page size in bytes, 16 megabytes; 32 such pages give 512 megabytes, half of the
             // claimed 1024.
             s.largePageSize = 16 << 20;
             s.largePageCount = 32;
             return s;
         }(),
         {{"ConsumableLargePageMemory initial lpmemory=1024, max consumable lpmem=512 ", 1},
          {"ConsumableLargePageMemory initial value 1024 is greater than Startd reported "
           "value.  Resetting to 512.",
           1}}},
    };
    std::map<std::string, int> reports;
    for (Case &k : cases) {
        auto c = clientFrom(k.machine, site);
        ASSERT_TRUE(c.startdInfo(k.shape)) << k.what;
        ASSERT_TRUE(
            waitFor(log, "for machine " + std::string(k.machine) + " to all registered processes.",
                    ++reports[k.machine]))
            << k.what;
        for (const auto &[line, times] : k.lines)
            EXPECT_EQ(countOf(log, line), times) << k.what << ": " << line;
    }

    // With LARGE_PAGE_MEMORY the memory is held to the total real memory.
    site.configure(enforced + "LARGE_PAGE_MEMORY = true\n");
    resmgr->signal(SIGHUP);
    // The interval line was written once at the start, so its second appearance tells that the new
    // settings have been read. A report sent earlier could still be judged by the old ones.
    ASSERT_TRUE(waitFor(log, "Machine Update Interval", 2));
    // The claim of 4000 lies above both memory figures, so the limit named in the log tells which
    // one was used: 3072 is the total, 2048 would be the real memory without large pages. It also
    // differs from the 4096 used before, so an older line cannot match.
    standin::MachineShape s = shape("127.0.0.7", 8, {{"ConsumableMemory", 4000}});
    s.realMemory = 2048;
    s.totalRealMemory = 3072;
    ASSERT_TRUE(clientFrom("127.0.0.7", site).startdInfo(s));
    EXPECT_TRUE(waitFor(log,
                        "ConsumableMemory initial value 4000 is greater than Startd reported "
                        "value. Resetting to 3072."));
}

TEST(ResMgrProcess, OnlyConfiguredMachinesRunningTheDaemonAreServedAndUseUpNoRange) {
    Site site;
    auto resmgr = startResMgr(site);
    const std::vector<char> empty = bytesOf(site.keys());
    // 127.0.0.4 runs neither daemon; 127.0.0.5 is not in the configuration.
    // A refused request gets no reply: the first reply on the connection is
    // the acknowledgement of the spool check sent after it.
    for (const char *from : {"127.0.0.4", "127.0.0.5"}) {
        auto c = clientFrom(from, site);
        EXPECT_TRUE(c.send(22, nullptr));
        EXPECT_TRUE(c.startdShutdown());
        EXPECT_TRUE(c.startdInfo(standin::MachineShape{from}));
        EXPECT_EQ(c.moveSpoolJobs("j.1", "127.0.0.200", "127.0.0.201"), 3) << from;
    }
    // Three refused requests from each of the two machines make 6; the spool check is answered and
    // does not count.
    EXPECT_TRUE(waitFor(site.log(), "Filter prevented transaction from executing", 6));
    EXPECT_EQ(countOf(site.log(), "Send ZQR_MACHINE"), 0);
    EXPECT_EQ(bytesOf(site.keys()), empty);
    // The first range is still free, so the refused requests used up none.
    EXPECT_EQ(resetFrom("127.0.0.3", site), 0x10000);
}

TEST(ResMgrProcess, SighupServesOnAndSigtermAnnouncesTheEndBeforeTheListenerCloses) {
    Site site;
    // The own machine's master hears RESD_Notify (by the host's name).
    const bool masterReachable = standin::localHostNameIsLoopback();
    // Has to listen before the manager starts, since the notification comes during start-up.
    standin::BackgroundListener master(kHost, {"master", site.masterPort, nullptr},
                                       site.dir + "/master-events");
    auto resmgr = startResMgr(site);
    if (masterReachable) {
        EXPECT_TRUE(waitFor(site.dir + "/master-events", "master 193"));
    }

    EXPECT_EQ(resetFrom("127.0.0.3", site), 0x10000);
    // A job-queue daemon that is up and then fenced is taken down by the
    // reconfiguration.
    {
        auto c = clientFrom("127.0.0.8", site);
        EXPECT_EQ(c.scheddReset(), 0x20000);
        standin::MachineShape fenced{"127.0.0.8"};
        fenced.fenced = 1;
        EXPECT_TRUE(c.scheddInfo(fenced));
        ASSERT_TRUE(waitFor(site.log(), "SCHEDD update for \"127.0.0.8\" discarded"));
    }
    // Discarding the fenced report leaves the daemon marked up, so no down line exists yet and the
    // one awaited after the SIGHUP must come from the reconfiguration.
    EXPECT_EQ(countOf(site.log(), "Schedd on machine 127.0.0.8 is down"), 0);
    resmgr->signal(SIGHUP);
    ASSERT_TRUE(waitFor(site.log(), "Re reading config file"));
    EXPECT_TRUE(waitFor(site.log(), "Schedd on machine 127.0.0.8 is down"));
    EXPECT_EQ(countOf(site.log(), "Killed by SIGHUP"), 1);
    EXPECT_TRUE(waitFor(site.log(), "Machine Update Interval = 300", 2));
    EXPECT_EQ(resetFrom("127.0.0.3", site), 0x10000);
    EXPECT_EQ(resetFrom("127.0.0.6", site), 0x30000);

    resmgr->signal(SIGTERM);
    EXPECT_EQ(resmgr->exitCode(), 0);
    // Read after exitCode has returned, so the log is complete and the positions can be compared.
    // Since the first position must be at least 0 and each later one greater, a missing line,
    // found at -1, fails as well.
    std::vector<std::string> log = linesOf(site.log());
    int killed = indexOf(log, "Killed by SIGTERM");
    int down = indexOf(log, "Send ZQR_RESOURCE_MGR_DOWN_EVENT to all registered processes.");
    int closed = indexOf(log, "Shutdown completed");
    EXPECT_GE(killed, 0);
    EXPECT_LT(killed, down);
    EXPECT_LT(down, closed);
    EXPECT_EQ(clientFrom("127.0.0.3", site).connected(), false);
}

TEST(ResMgrProcess, AReconfigurationTakesDepartedMachinesDownOnlyWithMachineAuthentication) {
    for (bool authenticate : {true, false}) {
        SCOPED_TRACE(authenticate ? "MACHINE_AUTHENTICATE true" : "MACHINE_AUTHENTICATE false");
        Site site;
        const std::string setting =
            std::string("MACHINE_AUTHENTICATE = ") + (authenticate ? "true" : "false") + "\n";
        site.configure(setting);
        auto resmgr = startResMgr(site);
        const std::string log = site.log();
        {
            auto c = clientFrom("127.0.0.6", site);
            EXPECT_EQ(c.scheddReset(), 0x10000);
            EXPECT_TRUE(c.startdInfo(standin::MachineShape{"127.0.0.6"}));
        }
        ASSERT_TRUE(waitFor(log, "Marking startd available in machine object for 127.0.0.6"));
        // 127.0.0.6 leaves the configuration; two reconfigurations follow.
        site.write("Tarv_admin",
                   "localhost: type = machine\n    alias = $(HOST)\n"
                   "127.0.0.3: type = machine\n");
        // The reconfiguration writes this when it lets go of the update queues. With
        // authentication off the checks below expect lines to be absent, which means something
        // only after the daemon has got this far.
        const std::string walked =
            "LOCK: (void ResMgrDaemon::reconfig()) Releasing lock on Update Queues";
        for (int round : {1, 2}) {
            resmgr->signal(SIGHUP);
            ASSERT_TRUE(waitFor(log, walked, round));
        }
        // The count stays at 1 after two reconfigurations because the first already took the
        // machine down; the second must not announce it again.
        const int once = authenticate ? 1 : 0;
        for (const char *line :
             {"Schedd on 127.0.0.6 no longer available.", "Startd on machine 127.0.0.6 is down",
              "Schedd on machine 127.0.0.6 is down",
              "Send ZQR_MACHINE_DOWN_EVENT for machine 127.0.0.6"})
            EXPECT_EQ(countOf(log, line), once) << line;
        EXPECT_EQ(countOf(log,
                          " LOCK: Acquired lock for resd_machine for machine 127.0.0.6 in "
                          "ResMgrDaemon::reconfig"),
                  once);
        EXPECT_GE(countOf(log, "Attempting to lock MachineSync for read"), 3);
        // The machines that stay are served on.
        EXPECT_EQ(resetFrom("127.0.0.3", site), 0x20000);
    }
}

// The site's configuration as the configuration loader leaves it for a
// configuration kept in a database: an image in shared memory under a key
// the master file names. The segment and its semaphore go with the object.
class DatabaseImage {
  public:
    // Reads the Tarv.cfg on disk and writes it into shared memory, so it must run before the test
    // replaces that file with masterFile. The process id in the low half of the key keeps test
    // processes running side by side apart: process 4660 (0x1234) uses 0x54521234.
    explicit DatabaseImage(const Site &site) : key_(0x54520000 | (getpid() & 0xffff)) {
        registerConfigTypes();
        auto *source = new ZqConfig;
        ConfigReport report;
        EXPECT_EQ(source->read(string((site.dir + "/Tarv.cfg").c_str()), report,
                               ZqConfig::ReadFrom::Files),
                  0);
        ShmImage::Buffers buffers;
        string error;
        EXPECT_TRUE(ShmImage::encode(*source, ShmImage::kImageCommand, buffers, error))
            << error.c_str();
        // The image is written between lock and unlock, so that a reader taking the same lock
        // never meets half of it. The source configuration is given up last, because writeImage
        // still needs its stamp.
        ZqShmConfig writer(key_, ZqShmConfig::kLoader);
        EXPECT_EQ(writer.lock(), 0);
        EXPECT_EQ(writer.writeImage(buffers, source->sourceStamp(), error), 0) << error.c_str();
        EXPECT_EQ(writer.unlock(), 0);
        source->deallocate();
    }
    // System V segments and semaphores outlive the process that made them, so they are removed by
    // hand. The flags of 0 look up what exists without creating it, and a part that was never made
    // gives -1 and is skipped.
    ~DatabaseImage() {
        int sem = semget(key_, 1, 0);
        if (sem >= 0) semctl(sem, 0, IPC_RMID);
        int id = shmget(key_, 0, 0);
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    }
    std::string masterFile() const {
        return "TarvDB = tarvdb\nTarvConfigShmKey = " + std::to_string(key_) + "\n";
    }

  private:
    const int key_;
};

TEST(ResMgrProcess, ADatabasePoolThatCannotStartEndsTheDaemonWithStatus1) {
    for (bool atStart : {true, false}) {
        SCOPED_TRACE(atStart ? "at start-up" : "at reconfiguration");
        Site site;
        DatabaseImage image(site);
        if (atStart) site.write("Tarv.cfg", image.masterFile());
        auto resmgr = std::make_unique<Program>(
            TARV_RESOURCE_MGR, std::vector<string>{"Tarv_resource_mgr", "-f"}, envOf(site));
        // At start-up the daemon ends before it listens, so waiting for that line makes sense in
        // the other case alone. There it must be up with the file-based configuration first, and
        // the SIGHUP then makes it read the database settings.
        if (!atStart) {
            ASSERT_TRUE(waitFor(site.log(), "Listening on stream port"));
            site.write("Tarv.cfg", image.masterFile());
            resmgr->signal(SIGHUP);
        }
        EXPECT_EQ(resmgr->exitCode(), 1);
        EXPECT_EQ(countOf(site.log(),
                          "The database connection pool for \"tarvdb\" cannot be "
                          "started; the daemon ends."),
                  1);
        EXPECT_EQ(countOf(site.log(), "Listening on stream port"), atStart ? 0 : 1);
        if (!atStart) {
            // A daemon that was already serving tells the registered processes before it ends.
            EXPECT_EQ(countOf(site.log(), "Send ZQR_RESOURCE_MGR_DOWN_EVENT"), 1);
        }
    }
}

TEST(ResMgrProcess, AKeysFileLockedElsewhereGivesNoReplyAndACrashBeforeTheRenameKeepsTheOldFile) {
    Site site;
    {
        auto resmgr = startResMgr(site, 1, "TARVEX_STORE_CRASH_AT=keys-written:3");
        EXPECT_EQ(resetFrom("127.0.0.3", site), 0x10000);
        const std::vector<char> before = bytesOf(site.keys());
        // The second first-time save dies between its write and its rename.
        EXPECT_EQ(resetFrom("127.0.0.6", site), std::nullopt);
        // An exit status of its own, so the planned crash cannot be mistaken for a death by
        // signal, which would give 128 or more.
        EXPECT_EQ(resmgr->exitCode(), 86);
        EXPECT_EQ(bytesOf(site.keys()), before);
    }
    auto resmgr = startResMgr(site, 2);
    EXPECT_EQ(resetFrom("127.0.0.3", site), 0x10000);

    // Opened without O_CREAT: the lock file must already be there from the saves above, and a
    // different name would fail here instead of leaving the test to lock the wrong file.
    int fd = open((site.keys() + ".lock").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // A lock of another process: the test forks one to hold it.
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    // A record lock belongs to a process and is not passed on by fork, so the child takes it
    // itself and keeps it while it sleeps in pause. It leaves through _exit, so that it never runs
    // the clean-up of the test it was copied from. Start and length of 0 cover the whole file.
    if (holder == 0) {
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fcntl(fd, F_SETLK, &fl) != 0) _exit(1);
        pause();
        _exit(0);
    }
    ASSERT_TRUE(waitFor(site.log(), "Listening on stream port", 2));
    // The holder has it once a probe of our own fails.
    for (int i = 0; i < 2000; ++i) {
        struct flock probe {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        // F_GETLK takes no lock: it overwrites probe with a lock that stands in the way, or sets
        // F_UNLCK when there is none. That is why probe is made anew in each pass. The loop gives
        // the child about two seconds, 2000 passes of a millisecond.
        if (fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) break;
        usleep(1000);
    }
    EXPECT_EQ(resetFrom("127.0.0.6", site), std::nullopt);
    EXPECT_EQ(countOf(site.log(), "Failed to acquire a lock on " + site.keys() + ".lock after 5 attempts"), 1);
    EXPECT_EQ(countOf(site.log(), "Request for job key range for 127.0.0.6 failed."), 1);
    kill(holder, SIGKILL);
    int status = 0;
    // The kernel drops the lock when the holder dies. Waiting for it here makes sure that this has
    // happened before the next request.
    waitpid(holder, &status, 0);
    close(fd);
    // The same manager serves the machine as soon as the lock is free, and the range is the second
    // one, so the failed request used up none.
    EXPECT_EQ(resetFrom("127.0.0.6", site), 0x20000);
}

TEST(ResMgrProcess, TheReportClientProgramSpeaksAsItsMachine) {
    Site site;
    auto resmgr = startResMgr(site);
    const std::string out = site.dir + "/client-out";
    std::vector<string> argv = {"report_client", "127.0.0.3", kHost,
                                std::to_string(site.resmgrPort).c_str(), "--take-registrations",
                                std::to_string(site.scheddPort).c_str(),
                                (site.dir + "/client-events").c_str(), "reset", "startd-info:4",
                                "move:j.1:127.0.0.77:127.0.0.3", "wait-registrations:1"};
    std::string command;
    for (const string &a : argv) command += std::string("'") + a.c_str() + "' ";
    // The arguments are quoted for the shell one by one. The cut at the first space removes the
    // placeholder name 'report_client', and the path of the built program takes its place.
    ASSERT_EQ(system((std::string(REPORT_CLIENT) + " " + command.substr(command.find(' ') + 1) +
                      " > " + out).c_str()),
              0);
    std::vector<std::string> lines = linesOf(out);
    EXPECT_EQ(lines, (std::vector<std::string>{"reset 0x10000", "startd-info sent", "move 2",
                                               "registrations 1"}));
}

TEST(ResMgrProcess, WithCertificatesTheRangeIsKeptByTheProvedMachine) {
    Site site;
    std::string auth = site.dir + "/auth";
    site.authentication = "CLUSTER_AUTH_KEY = " + auth + "/private/machine.key\n" +
                          "CLUSTER_AUTH_CERT = " + auth + "/machine.pem\n" +
                          "CLUSTER_AUTH_KEYS_DIR = " + auth + "/authorized\n";
    site.configure();
    // The site's configuration in this process too; this machine's
    // material made as an administrator makes it.
    registerConfigTypes();
    auto *config = new ZqConfig;
    ConfigReport report;
    ASSERT_EQ(config->read(string((site.dir + "/Tarv.cfg").c_str()), report,
                           ZqConfig::ReadFrom::Files),
              0);
    // Makes the configuration current in this process, where zqr_cluster_auth and
    // MachinePaths::fromConfig below need it. The one it replaces is handed back and its reference
    // released here.
    ZqConfig *previous = ZqConfig::install(config);
    if (previous) previous->rel_ref("ZqConfig::install");
    int operation = 0;
    ZqrClusterAuthRequest request{&operation, nullptr};
    std::vector<string> messages;
    // The key material has to exist before the manager starts with a configuration that points to
    // it.
    ASSERT_EQ(zqr_cluster_auth(kZqrInterfaceVersion, &request, &messages), 0)
        << (messages.empty() ? "" : messages.back().c_str());
    auto resmgr = startResMgr(site);

    // A plain connection proves nothing and is closed unserved.
    EXPECT_EQ(resetFrom("127.0.0.3", site), std::nullopt);
    EXPECT_TRUE(waitFor(site.log(), "the peer was not authenticated"));

    MachineAuth::Settings s;
    s.paths = MachinePaths::fromConfig();
    s.machineName = Socket::localHostName();
    string why;
    ASSERT_EQ(MachineAuth::install(s, why), 0) << why.c_str();
    int error = 0;
    auto c = Connection::open(kHost, site.resmgrPort, SOCK_STREAM, &error);
    ASSERT_NE(c, nullptr) << strerror(-error);
    standin::ReportClient client(std::move(c));
    // Still the first range, so the unproved attempt used up none. The log check that follows
    // shows the request booked under the proved host name and not under an address.
    EXPECT_EQ(client.scheddReset(), 0x10000);
    EXPECT_EQ(countOf(site.log(), "Got ScheddReset command from " +
                                      std::string(Socket::localHostName().c_str())),
              1);
    // The settings hold for the whole process, so leaving them in place would make connections of
    // later tests authenticate too.
    MachineAuth::uninstall();
}
}  // namespace
