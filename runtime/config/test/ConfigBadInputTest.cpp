// Bad input: every mistake is logged with its file, line and keyword; a
// keyword mistake leaves the default (or inherited) value in force, a
// structural one refuses the whole configuration.
#include <gtest/gtest.h>

#include <functional>

#include "runtime/config/ConfigReport.h"
#include "runtime/config/ZqClass.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/config/test/ConfigTestSupport.h"

namespace {
// The global file's first line and the administration file's first line;
// what a case adds starts on line 2 of each.
const char *const kGlobalBase = "ADMIN_FILE = $(CONFIG_DIR)/Tarv_admin\n";
// Gives each case the machine stanza without which a configuration is refused. It also means that
// a case starting with an indented keyword, such as "    region = r9", adds that keyword to m1.
const char *const kAdminBase = "m1: type = machine\n";

// What one read left behind. It holds a reference to the configuration, given back in the
// destructor, so the checks can still question the configuration after readWith has returned. Pass
// it by reference: a copy would release the same reference a second time.
struct Outcome {
    ConfigReport report;
    std::string log;
    int rc = 0;
    ZqConfig *config = nullptr;
    ~Outcome() {
        if (config) config->rel_ref("test");
    }
};

// Writes the three files into a scratch directory of its own, reads them and fills out. The master
// file has a default argument because the cases differ only in what they append to the other two
// files.
void readWith(const std::string &global, const std::string &admin, Outcome &out,
              const std::string &master = "TarvConfig = Tarv_config\n") {
    ScratchDir dir;
    string masterPath(dir.write("Tarv.cfg", master).c_str());
    dir.write("Tarv_config", kGlobalBase + global);
    dir.write("Tarv_admin", kAdminBase + admin);
    // Starts before the read so that its messages are caught. The capture is local to this
    // function, so the text is copied into out.log before it ends.
    LogCapture capture;
    out.config = new ZqConfig;
    // Taken before the read, so that the configuration is held under the label that ~Outcome
    // releases, whether the read succeeds or is refused.
    out.config->get_ref("test");
    out.rc = out.config->read(masterPath, out.report, ZqConfig::ReadFrom::Files);
    out.log = capture.text();
}

// One mistake that must leave the configuration usable. global and admin are appended to the base
// files, and an empty string adds nothing.
struct WarningCase {
    const char *name;
    const char *global;
    const char *admin;
    const char *where;  // "Tarv_config, line 2" and the like
    // A fragment of the message, searched for anywhere in the log, so a case can leave out the
    // words around it.
    const char *says;
    // Looks at the value in force after the mistake; null where the case has no value to look at.
    std::function<void(ZqConfig &)> check;
};

int64_t clusterInt(ZqConfig &c, Kw k) {
    return c.cluster()->intValue(k);
}

// find_stanza hands over a reference, which is given back at once under the label it was taken
// with. The pointer is therefore borrowed: use it only while the configuration is held, and do not
// release it again. An unknown name gives null.
ZqClass *classNamed(ZqConfig &c, const char *name) {
    ConfigContext *s = c.find_stanza(name, ConfigType::CLASS);
    if (s) s->rel_ref("StanzaTree::find");  // the tree keeps it while the test looks
    return static_cast<ZqClass *>(s);
}

// Each case is read by itself and must succeed with a warning that names the place and the
// mistake; the value is then checked through the same accessors that other code would use.
TEST(ConfigBadInput, KeywordMistakesAreLoggedAndTheDefaultIsUsed) {
    const WarningCase cases[] = {
        {"misspelled keyword", "POLLING_FREQENCY = 5\n", "", "Tarv_config, line 2",
         "unknown keyword POLLING_FREQENCY (did you mean POLLING_FREQUENCY?)",
         [](ZqConfig &c) { EXPECT_EQ(clusterInt(c, Kw::POLLING_FREQUENCY), 0); }},
        {"word for a number", "POLLS_PER_UPDATE = often\n", "", "Tarv_config, line 2",
         "POLLS_PER_UPDATE: \"often\" is not a number; the default \"0\" is used",
         [](ZqConfig &c) { EXPECT_EQ(clusterInt(c, Kw::POLLS_PER_UPDATE), 0); }},
        {"port out of range", "SCHEDD_STREAM_PORT = 70000\n", "", "Tarv_config, line 2",
         "SCHEDD_STREAM_PORT: \"70000\" is outside the range 1 to 65535",
         [](ZqConfig &c) { EXPECT_EQ(clusterInt(c, Kw::SCHEDD_STREAM_PORT), 9605); }},
        {"not a truth value", "START_DAEMONS = maybe\n", "", "Tarv_config, line 2",
         "START_DAEMONS: \"maybe\" is not true or false",
         [](ZqConfig &c) { EXPECT_TRUE(c.cluster()->boolValue(Kw::START_DAEMONS)); }},
        {"relative path", "LOG = log\n", "", "Tarv_config, line 2",
         "LOG: \"log\" is not an absolute path",
         [](ZqConfig &c) { EXPECT_EQ(c.cluster()->stringValue(Kw::LOG), ""); }},
        {"unknown debug flag", "SCHEDD_DEBUG = D_LOCKS D_NOPE\n", "", "Tarv_config, line 2",
         "\"D_NOPE\" is not a known flag",
         [](ZqConfig &c) { EXPECT_EQ(clusterInt(c, Kw::SCHEDD_DEBUG), 0); }},
        {"unknown choice", "SECURITY_MECHANISM = kerberos\n", "", "Tarv_config, line 2",
         "is not one of UNIX|HALVANE|DCE",
         [](ZqConfig &c) { EXPECT_EQ(c.cluster()->stringValue(Kw::SECURITY_MECHANISM), "UNIX"); }},
        {"unknown reference", "BIN = $(NOPE)/bin\n", "", "Tarv_config, line 2",
         "$(NOPE) names no keyword of the configuration files",
         [](ZqConfig &c) { EXPECT_EQ(c.cluster()->stringValue(Kw::BIN), ""); }},
        {"reference loop", "BIN = $(RELEASEDIR)\nRELEASEDIR = $(BIN)\n", "", "Tarv_config, line 2",
         "refers back to itself",
         [](ZqConfig &c) { EXPECT_EQ(c.cluster()->stringValue(Kw::RELEASEDIR), ""); }},
        {"no assignment", "just some words\n", "", "Tarv_config, line 2",
         "is not a \"KEYWORD = value\" line", nullptr},
        {"keyword given twice", "RESTARTS_PER_HOUR = 3\nRESTARTS_PER_HOUR = 4\n", "",
         "Tarv_config, line 3", "given twice in this file; the later value is used",
         [](ZqConfig &c) { EXPECT_EQ(clusterInt(c, Kw::RESTARTS_PER_HOUR), 4); }},
        {"stanza keyword in a file", "max_starters = 3\n", "", "Tarv_config, line 2",
         "belongs in an administration stanza", nullptr},
        {"stanza in a file", "m9: type = machine\n", "", "Tarv_config, line 2",
         "stanzas belong in the administration file", nullptr},
        {"misspelled stanza keyword", "", "    max_starter = 3\n", "Tarv_admin, line 2",
         "machine stanza m1: unknown keyword max_starter (did you mean max_starters?)",
         [](ZqConfig &c) {
             // findMachine returns a reference that has to be released below.
             ZqMachineStanza *m = c.findMachine("m1");
             // A fatal assertion leaves just this lambda, so the remaining cases still run.
             ASSERT_NE(m, nullptr);
             // The misspelled line set nothing, so the answer is the keyword's default of 1 and
             // not the 3 in the file.
             EXPECT_EQ(m->maxStarters(), 1);
             m->rel_ref("ZqConfig::findMachine");
         }},
        {"keyword of another stanza type", "", "c1: type = class\n    adapter_name = x\n",
         "Tarv_admin, line 3",
         "class stanza c1: keyword adapter_name does not belong in a class stanza", nullptr},
        {"soft limit above hard", "",
         "default: type = class\n    wall_clock_limit = 4:00:00\n"
         "c1: type = class\n    wall_clock_limit = 1:00:00, 2:00:00\n",
         "Tarv_admin, line 5",
         "the soft limit \"2:00:00\" is above the hard limit \"1:00:00\"; "
         "the inherited or default value is used",
         [](ZqConfig &c) { EXPECT_EQ(classNamed(c, "c1")->wallClockHard(), 14400); }},
    };
    for (const WarningCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new Outcome for each case keeps warnings and log text from carrying over to the next.
        Outcome out;
        readWith(c.global, c.admin, out);
        EXPECT_EQ(out.rc, 0);
        EXPECT_FALSE(out.report.refused());
        // A lower bound, so a mistake that is reported more than once still passes.
        EXPECT_GE(out.report.warnings(), 1);
        EXPECT_NE(out.log.find(c.where), std::string::npos) << out.log;
        EXPECT_NE(out.log.find(c.says), std::string::npos) << out.log;
        // rc is tested again because EXPECT_EQ does not stop the test, and a failed read leaves no
        // values worth checking.
        if (c.check && out.rc == 0) c.check(*out.config);
    }
}

// The execution daemon's event-report switch and CPU-affinity mode as the
// cluster answers them: the words in any case, the default without them, a
// word of neither kind logged with the default in force.
TEST(ConfigBadInput, TheEventReportSwitchAndTheAffinityMode) {
    using Mode = ZqCluster::CpuAffinity;
    // The first case adds nothing and so pins down the defaults: reporting off and no affinity.
    // The two mistaken words at the end must give those same answers, but with a message.
    const struct {
        const char *global;
        bool eventReport;
        Mode mode;
        const char *says;  // a mistake logged, or null
    } cases[] = {
        {"", false, Mode::None, nullptr},
        {"EVENT_REPORT = true\nCPU_AFFINITY = PHYSICAL\n", true, Mode::Physical, nullptr},
        {"EVENT_REPORT = off\nCPU_AFFINITY = logical\n", false, Mode::Logical, nullptr},
        {"CPU_AFFINITY = none\n", false, Mode::None, nullptr},
        {"CPU_AFFINITY = PACKAGE\n", false, Mode::None, "is not one of NONE|PHYSICAL|LOGICAL"},
        {"EVENT_REPORT = sometimes\n", false, Mode::None,
         "EVENT_REPORT: \"sometimes\" is not true or false"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.global);
        Outcome out;
        readWith(c.global, "", out);
        // Fatal, since the lines below use the cluster of a configuration that was read.
        ASSERT_EQ(out.rc, 0) << out.log;
        ZqCluster *cluster = out.config->cluster();
        EXPECT_EQ(cluster->eventReport(), c.eventReport);
        EXPECT_EQ(cluster->cpuAffinity(), c.mode);
        // Follows from the mode: on for PHYSICAL and LOGICAL, off for NONE and for a word that was
        // not understood.
        EXPECT_EQ(cluster->cpuAffinityOn(), c.mode != Mode::None);
        // A case without an expected message must produce no warning at all, so a correct word
        // that gets reported fails here.
        if (c.says)
            EXPECT_NE(out.log.find(c.says), std::string::npos) << out.log;
        else
            EXPECT_EQ(out.report.warnings(), 0) << out.log;
    }
}

// Like WarningCase but without a check, because a refused configuration has no values to compare.
struct RefusalCase {
    const char *name;
    const char *global;
    const char *admin;
    // Names the file without a line where the mistake has no single place, as with a cycle through
    // three classes. For a file that cannot be opened it is the path of that file.
    const char *where;
    const char *says;
};

TEST(ConfigBadInput, StructuralMistakesRefuseTheConfiguration) {
    const RefusalCase cases[] = {
        {"inherit cycle", "",
         "a: type = class\n    inherit = b\nb: type = class\n    inherit = c\n"
         "c: type = class\n    inherit = a\n",
         "Tarv_admin", "inherits from itself: a -> b -> c -> a"},
        {"inheriting from itself", "", "a: type = class\n    inherit = a\n", "Tarv_admin, line 3",
         "class stanza a inherits from itself: a -> a"},
        {"inheriting from nothing", "", "a: type = class\n    inherit = b\n", "Tarv_admin, line 3",
         "class stanza a inherits from b, which is no class stanza"},
        {"default inheriting", "", "x: type = user\ndefault: type = user\n    inherit = x\n",
         "Tarv_admin, line 4", "the default user stanza cannot inherit"},
        {"unknown machine group", "", "    machine_group = racks\n", "Tarv_admin, line 2",
         "machine stanza m1: machine_group names racks, which is no machine_group stanza"},
        {"unknown adapter", "", "    adapter_stanzas = m1_eth0\n", "Tarv_admin, line 2",
         "adapter_stanzas names m1_eth0, which is no adapter stanza"},
        {"shared adapter", "",
         "    adapter_stanzas = eth\nm2: type = machine\n    adapter_stanzas = eth\n"
         "eth: type = adapter\n",
         "Tarv_admin, line 3", "adapter stanza eth already belongs to another machine"},
        {"unknown region", "", "    region = r9\n", "Tarv_admin, line 2",
         "region names r9, which is no region stanza"},
        {"region manager without a machine", "",
         "    region = r1\nr1: type = region\n    region_mgr_list = ghost\n", "Tarv_admin, line 3",
         "region_mgr_list names ghost, which has no machine stanza"},
        {"duplicate stanza", "", "m1: type = machine\n", "Tarv_admin, line 2",
         "machine stanza m1 is defined twice (first at line 1)"},
        {"unknown stanza type", "", "q: type = queue\n", "Tarv_admin, line 2",
         "stanza q has the unknown type \"queue\""},
        {"stanza without a type", "", "q:\n    priority = 3\n", "Tarv_admin, line 2",
         "stanza q has no \"type =\" line"},
        {"reserved name", "", "zq_cluster: type = cluster\n", "Tarv_admin, line 2",
         "the name zq_cluster is reserved"},
        {"unknown central manager", "CENTRAL_MANAGER_LIST = m1 cm9\n", "", "Tarv_config, line 2",
         "CENTRAL_MANAGER_LIST names cm9, which has no machine stanza"},
        {"unknown default class", "", "u1: type = user\n    default_class = big\n",
         "Tarv_admin, line 3", "default_class names big, which is no class stanza"},
        {"two local clusters", "",
         "c1: type = cluster\n    local = true\nc2: type = cluster\n    local = true\n",
         "Tarv_admin", "exactly one cluster stanza must say local = true; 2 do"},
        {"outbound daemon without a machine", "",
         "c1: type = cluster\n    local = true\nc2: type = cluster\n"
         "    outbound_schedd_hosts = ghost\n",
         "Tarv_admin, line 4", "outbound_schedd_hosts names ghost, which has no machine stanza"},
        {"multicluster without clusters", "", "mc: type = multicluster\n", "Tarv_admin, line 2",
         "a multicluster needs cluster stanzas"},
        {"missing local file", "LOCAL_CONFIG = /nonexistent/Tarv_local\n", "",
         "/nonexistent/Tarv_local", "cannot open /nonexistent/Tarv_local"},
        {"missing administration file", "ADMIN_FILE = /nonexistent/admin\n", "",
         "/nonexistent/admin", "the administration file cannot be read"},
    };
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome out;
        readWith(c.global, c.admin, out);
        // The return code and the report must agree on the refusal.
        EXPECT_EQ(out.rc, -1);
        EXPECT_TRUE(out.report.refused());
        // Place and message are searched for separately, so the test does not depend on how a log
        // line joins them.
        EXPECT_NE(out.log.find(c.where), std::string::npos) << out.log;
        EXPECT_NE(out.log.find(c.says), std::string::npos) << out.log;
        EXPECT_NE(out.log.find("configuration refused"), std::string::npos) << out.log;
    }
}

// readWith cannot produce these two cases, because its base files supply both ADMIN_FILE and a
// machine. The files are therefore written by hand, and the messages are looked for in the report
// instead of a captured log.
TEST(ConfigBadInput, AConfigurationWithoutMachinesOrAdministrationFileIsRefused) {
    ScratchDir dir;
    string master(dir.write("Tarv.cfg", "TarvConfig = Tarv_config\n").c_str());
    dir.write("Tarv_config", "RESTARTS_PER_HOUR = 3\n");
    {
        // The inner block gives the first read a report of its own, so its message cannot satisfy
        // the second check.
        ConfigReport report;
        ZqConfig *config = new ZqConfig;
        EXPECT_EQ(config->read(master, report, ZqConfig::ReadFrom::Files), -1);
        EXPECT_TRUE(mentions(report, "ADMIN_FILE is not set"));
        // No reference was taken on this configuration, so it is disposed of directly and not
        // through rel_ref.
        config->deallocate();
    }
    // Replaces the first version of the file; the master file still points to it.
    dir.write("Tarv_config", "ADMIN_FILE = $(CONFIG_DIR)/Tarv_admin\n");
    // A valid stanza of another type, so the administration file is read and the refusal comes
    // from the lack of a machine.
    dir.write("Tarv_admin", "short: type = class\n");
    ConfigReport report;
    ZqConfig *config = new ZqConfig;
    EXPECT_EQ(config->read(master, report, ZqConfig::ReadFrom::Files), -1);
    EXPECT_TRUE(mentions(report, "there is no machine stanza"));
    config->deallocate();
}
}  // namespace
