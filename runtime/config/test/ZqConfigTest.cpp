// The configuration in force: install, reconfiguration, membership of the
// objects in the configuration in force, and the small services of ZqConfig.
#include <gtest/gtest.h>

#include "runtime/config/ConfigReport.h"
#include "runtime/config/ZqClass.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/config/test/ConfigTestSupport.h"
#include "runtime/model/ZqMachine.h"

namespace {
// The tests install configurations read from scratch files and watch the state that the whole
// process shares: the current configuration, this_cluster and the install count. An install may
// return the configuration it replaced, and the caller must then release the reference the earlier
// install held. Since that state outlives a single test, counts are compared with a value taken
// just before and not with fixed numbers.
class ConfigInForce : public ::testing::Test {
protected:
    void SetUp() override {
        master_ = dir_.write("Tarv.cfg", "TarvConfig = Tarv_config\n").c_str();
        writeFiles("5");
    }
    // Calling this again overwrites both files, which is how a test gives the next reload
    // something different to read.
    void writeFiles(const char *restarts) {
        dir_.write("Tarv_config", std::string("ADMIN_FILE = $(CONFIG_DIR)/Tarv_admin\n"
                                              "RESTARTS_PER_HOUR = ") +
                                      restarts + "\n");
        dir_.write("Tarv_admin",
                   "cfgtest-node: type = machine\n    master_node_exclusive = true\n"
                   "short: type = class\n");
    }
    // The result carries no reference taken here: a test either installs it or holds it with a
    // ContextRef.
    ZqConfig *readNew() {
        auto *config = new ZqConfig;
        ConfigReport report;
        EXPECT_EQ(config->read(master_, report, ZqConfig::ReadFrom::Files), 0);
        return config;
    }

    ScratchDir dir_;
    string master_;
};

TEST_F(ConfigInForce, InstallMakesItCurrentAndRegistersItsMachines) {
    ZqConfig *config = readNew();
    const int before = ZqConfig::global_config_count.load();
    ZqConfig *previous = ZqConfig::install(config);
    // There is nothing to release when no configuration was in force before, as on the first
    // install of the process.
    if (previous) previous->rel_ref("ZqConfig::install");
    EXPECT_EQ(ZqConfig::global_config_count.load(), before + 1);
    EXPECT_EQ(ZqConfig::current(), config);
    EXPECT_EQ(ZqConfig::this_cluster, config->cluster());
    EXPECT_TRUE(config->isCurrent());
    EXPECT_TRUE(config->cluster()->isCurrent());
    ZqMachine *machine = Machine::get_machine("cfgtest-node");
    ASSERT_NE(machine, nullptr);
    // The machine is looked up in the process-wide table, not in the configuration, so the install
    // must have carried the stanza's setting over.
    EXPECT_EQ(machine->master_node_exclusive(), 1);
    EXPECT_FALSE(config->inUse());  // only the install holds it
    config->get_ref("transaction");
    EXPECT_TRUE(config->inUse());
    config->rel_ref("transaction");
}

TEST_F(ConfigInForce, ReloadReplacesTheConfigurationAndItsObjectsStopBeingCurrent) {
    ZqConfig *first = readNew();
    ZqConfig *previous = ZqConfig::install(first);
    if (previous) previous->rel_ref("ZqConfig::install");
    // The reference from this find keeps the class alive after the reload has let go of its
    // configuration, so it can still be asked whether it is current.
    ConfigContext *oldClass = first->find_stanza("short", ConfigType::CLASS);
    ASSERT_NE(oldClass, nullptr);
    EXPECT_TRUE(oldClass->isCurrent());
    const int count = ZqConfig::global_config_count.load();

    writeFiles("9");
    ConfigReport report;
    // The new configuration is passed in empty; reload reads the files into it and installs it
    // only when that succeeds.
    ASSERT_EQ(ZqConfig::reload(new ZqConfig, report, ZqConfig::ReadFrom::Files), 0);
    EXPECT_EQ(ZqConfig::global_config_count.load(), count + 1);
    // The old configuration may be gone by now, so first is only compared as a pointer and not
    // used.
    ASSERT_NE(ZqConfig::current(), first);
    EXPECT_EQ(ZqConfig::this_cluster->intValue(Kw::RESTARTS_PER_HOUR), 9);
    EXPECT_FALSE(oldClass->isCurrent());  // kept alive by its holder, no longer in force
    ConfigContext *newClass = ZqConfig::current()->find_stanza("short", ConfigType::CLASS);
    ASSERT_NE(newClass, nullptr);
    EXPECT_TRUE(newClass->isCurrent());
    newClass->rel_ref("StanzaTree::find");
    oldClass->rel_ref("StanzaTree::find");
}

TEST_F(ConfigInForce, ARefusedReloadKeepsTheConfigurationInForce) {
    ZqConfig *first = readNew();
    ZqConfig *previous = ZqConfig::install(first);
    if (previous) previous->rel_ref("ZqConfig::install");
    const int count = ZqConfig::global_config_count.load();
    // A class that inherits from itself can never be resolved, so the read must fail.
    dir_.write("Tarv_admin", "a: type = class\n    inherit = a\n");
    ConfigReport report;
    // The capture has to exist before the reload, or the message would be missed.
    LogCapture capture;
    EXPECT_EQ(ZqConfig::reload(new ZqConfig, report, ZqConfig::ReadFrom::Files), -1);
    EXPECT_EQ(ZqConfig::current(), first);
    EXPECT_EQ(ZqConfig::global_config_count.load(), count);
    EXPECT_TRUE(first->isCurrent());
    EXPECT_NE(capture.text().find("the one in force stays"), std::string::npos);
}

TEST_F(ConfigInForce, SharedMemoryKeysAndTheSmallServices) {
    ZqConfig *config = readNew();
    ContextRef hold(config, "test");
    const int first = config->generateShmKey(1);
    EXPECT_NE(first, -1);
    EXPECT_NE(config->generateShmKey(2), first);
    // The identifiers 1 and 2 give two different keys, while 0 and 255 are refused with -1.
    EXPECT_EQ(config->generateShmKey(0), -1);
    EXPECT_EQ(config->generateShmKey(255), -1);

    std::vector<string> words;
    ElementHolder one(Element::allocate_string("a"));
    ElementHolder list(Element::allocate_array(
        {Element::allocate_string("b"), Element::allocate_int(3), Element::allocate_string("c")}));
    // The three calls add to the same list: a single string is appended, an array gives its
    // strings but not the integer 3, and null adds nothing.
    ZqConfig::insert_stringlist(one.get(), words);
    ZqConfig::insert_stringlist(list.get(), words);
    ZqConfig::insert_stringlist(nullptr, words);
    EXPECT_EQ(words, (std::vector<string>{"a", "b", "c"}));

    // The number counts as hybrid only once it has been registered, so the check before must come
    // first.
    EXPECT_EQ(ZqConfig::isHybrid(9123), 0);
    ZqMachine::registerHybridType(9123);
    EXPECT_EQ(ZqConfig::isHybrid(9123), 1);

    EXPECT_EQ(config->merge(), 1);
    EXPECT_EQ(config->isUptoDate(nullptr), 0);
    EXPECT_EQ(config->select_substanza_list(), 0);
}

// A stanza's insert stores through its own slot and frees the element.
TEST(ConfigContextInsert, StoresThroughTheSlotAndFreesTheElement) {
    ZqClass c("c");
    // The answer is 1 when the value is stored and 0 when it is refused. After the refused 40 the
    // earlier 4 must still be there.
    EXPECT_EQ(c.insert(static_cast<ZQ_Specification>(Keywords::def(Kw::NICE).spec),
                       Element::allocate_int(4)),
              1);
    EXPECT_EQ(c.nice(), 4);
    EXPECT_EQ(c.insert(static_cast<ZQ_Specification>(Keywords::def(Kw::NICE).spec),
                       Element::allocate_int(40)),
              0);  // outside -20 to 19
    EXPECT_EQ(c.nice(), 4);
    // The name of a stanza is not a keyword but goes through the same insert, and changes what
    // getMyName answers.
    EXPECT_EQ(c.insert(static_cast<ZQ_Specification>(ConfigSpec::STANZA_NAME),
                       Element::allocate_string("d")),
              1);
    EXPECT_EQ(c.getMyName(), "d");
    EXPECT_EQ(c.insert(static_cast<ZQ_Specification>(Keywords::def(Kw::NICE).spec), nullptr), 0);
}
}  // namespace
