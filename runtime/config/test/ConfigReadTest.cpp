// A configuration with every stanza type, read from real files into the
// objects the daemons use, with inheritance and defaults applied.
#include <gtest/gtest.h>

#include "runtime/config/ConfigReport.h"
#include "runtime/config/ZqAdapter.h"
#include "runtime/config/ZqClass.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/config/ZqGroup.h"
#include "runtime/config/ZqRunpolicy.h"
#include "runtime/config/ZqUser.h"
#include "runtime/config/test/ConfigTestSupport.h"

namespace {
// TarvConfig is a bare file name; the first test expects it to be found in the directory of this
// master file.
const char *const kMaster =
    "# who runs the system\n"
    "TarvUserid = tarv\n"
    "TarvGroupid = tarv\n"
    "TarvConfig = Tarv_config\n";

// Several values exist to be overridden or passed on: POLLING_FREQUENCY loses to the local file,
// STARTD_RUNS_HERE = false loses to the default machine stanza, and X_RUNS_HERE = true reaches the
// machines because nothing nearer sets it. The last entry runs over two lines through its trailing
// backslash.
const char *const kGlobal =
    "RELEASEDIR = $(CONFIG_DIR)\n"
    "BIN = $(RELEASEDIR)/bin\n"
    "LOG = $(CONFIG_DIR)/log\n"
    "ADMIN_FILE = $(CONFIG_DIR)/Tarv_admin\n"
    "LOCAL_CONFIG = $(CONFIG_DIR)/Tarv_local\n"
    "TARV_ADMIN = tarv, ops\n"
    "CENTRAL_MANAGER_LIST = node1\n"
    "RESOURCE_MGR_LIST = node1 node2\n"
    "POLLING_FREQUENCY = 10\n"
    "RESTARTS_PER_HOUR = 20\n"
    "SCHEDD_DEBUG = D_LOCKS D_JOBFLOW\n"
    "MAX_SCHEDD_LOG = 2mb\n"
    "FS_NOTIFY = 1mb,2mb\n"
    "SCALE_ACROSS = true\n"
    "STARTD_RUNS_HERE = false\n"
    "X_RUNS_HERE = true\n"
    "ZQ_RSH_COMMAND = ssh -o BatchMode=yes \\\n"
    "    -o ConnectTimeout=5\n";

const char *const kLocal = "POLLING_FREQUENCY = 15\n";

// The expected values in the tests are worked out from this text, so a change here usually needs
// one there. The malformed entries in the resources of racks and the class list of node2 are
// deliberate: reading the file reports nothing about them, and the tests for resources and run
// classes check that they are left out later.
const char *const kAdmin =
    "default: type = class\n"
    "    wall_clock_limit = 2:00:00, 1:30:00\n"
    "    nice = 5\n"
    "short: type = class\n"
    "    priority = 10\n"
    "long: type = class\n"
    "    inherit = short\n"
    "    wall_clock_limit = 48:00:00\n"
    "    default_resources = ConsumableCpus(1)\n"
    "default: type = user\n"
    "    default_class = short\n"
    "alice: type = user\n"
    "    default_group = physics\n"
    "    account = a1 a2\n"
    "physics: type = group\n"
    "    admin = alice\n"
    "    max_jobs = 8\n"
    "default: type = machine_group\n"
    "    max_starters = 2\n"
    "racks: type = machine_group\n"
    "    region = r1\n"
    "    speed = 2.5\n"
    "    resources = ConsumableCpus(ALL) ConsumableMemory(2gb) ConsumableVirtualMemory(3000) "
    "Tokens(5) Tokens(5mb) ConsumableMemory(much) ConsumableCpus(-1) (4) Gpus(2\n"
    "default: type = machine\n"
    "    startd_runs_here = true\n"
    "node1: type = machine\n"
    "    machine_group = racks\n"
    "    adapter_stanzas = node1_eth0 node1_ib0\n"
    "    alias = n1 node1.example.org\n"
    "    max_starters = 4\n"
    "node2: type = machine\n"
    "    adapter_stanzas = node2_eth0\n"
    "    class = short(2) long short (3) odd( x(y)\n"
    "    schedd_runs_here = false\n"
    "node1_eth0: type = adapter\n"
    "    adapter_name = eth0\n"
    "    interface_address = 10.0.0.1\n"
    "    interface_netmask = 255.255.255.0\n"
    "node1_ib0: type = adapter\n"
    "    adapter_type = ib_hca\n"
    "    adapter_name = ib0\n"
    "    network_id = 7\n"
    "node2_eth0: type = adapter\n"
    "    adapter_name = eth0\n"
    "default: type = region\n"
    "    heartbeat_retries = 5\n"
    "r1: type = region\n"
    "    region_mgr_list = node1 node2\n"
    "    heartbeat_interval = 0\n"
    "east: type = cluster\n"
    "    local = true\n"
    "    inbound_schedd_hosts = node1\n"
    "west: type = cluster\n"
    "    inbound_schedd_hosts = w1 w2\n"
    "    outbound_schedd_hosts = node2\n"
    "    exclude_users = mallory\n"
    "mc: type = multicluster\n"
    "    main_scale_across_cluster = east\n"
    "    multicluster_security = SSL\n";

// Gives each test its own directory, files and configuration, so a test may change an object
// without affecting another. Stanzas looked up through stanza() are released by the fixture;
// references obtained in other ways are either added to held_ or released in the test.
class ConfigRead : public ::testing::Test {
protected:
    void SetUp() override {
        master_ = dir_.write("Tarv.cfg", kMaster).c_str();
        dir_.write("Tarv_config", kGlobal);
        dir_.write("Tarv_local", kLocal);
        dir_.write("Tarv_admin", kAdmin);
        config_ = new ZqConfig;
        config_->get_ref("test");
        // A fatal failure in SetUp makes googletest skip the test body, so no test works on a
        // configuration that was not read. TearDown still runs, which is why the reference is
        // taken before the read.
        ASSERT_EQ(config_->read(master_, report_, ZqConfig::ReadFrom::Files), 0);
    }
    // Runs before the destructor, so the configuration's reference goes first and the stanza
    // references in held_ after it.
    void TearDown() override { config_->rel_ref("test"); }

    // T has to match type, because the cast is unchecked. A stanza that is not found gives null
    // and is not recorded.
    template <class T>
    T *stanza(const char *name, int type) {
        ConfigContext *c = config_->find_stanza(name, type);
        if (c) held_.push_back(c);
        return static_cast<T *>(c);
    }
    ~ConfigRead() override {
        for (ConfigContext *c : held_) c->rel_ref("StanzaTree::find");
    }

    ScratchDir dir_;
    string master_;
    ConfigReport report_;
    ZqConfig *config_ = nullptr;
    // One entry for each reference to give back. A stanza looked up twice is in here twice, as
    // each lookup took a reference of its own.
    std::vector<ConfigContext *> held_;
};

TEST_F(ConfigRead, ReadsEveryFileWithoutFindings) {
    // Turns each entry of the report into a failure that shows its text, which says more than a
    // wrong count would.
    for (const ConfigReport::Entry &e : report_.entries()) ADD_FAILURE() << e.text.c_str();
    ASSERT_NE(config_->masterConfig(), nullptr);
    EXPECT_EQ(config_->masterConfig()->flags, MasterConfig::FILES);
    EXPECT_EQ(config_->masterConfig()->configFile, string((dir_.path() + "/Tarv_config").c_str()));
    EXPECT_NE(config_->sourceStamp(), 0u);
}

TEST_F(ConfigRead, ClusterValuesFromTheFilesAndTheirDefaults) {
    ZqCluster *c = config_->cluster();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->name(), "zq_cluster");
    const string dir(dir_.path().c_str());
    EXPECT_EQ(c->stringValue(Kw::BIN), dir + "/bin");
    EXPECT_EQ(c->intValue(Kw::POLLING_FREQUENCY), 15);  // the local file wins
    EXPECT_EQ(c->intValue(Kw::RESTARTS_PER_HOUR), 20);
    // The two flags of SCHEDD_DEBUG joined: 0x20 | 0x100000 = 0x100020.
    EXPECT_EQ(c->debugFlags(Kw::SCHEDD_DEBUG), 0x20u | 0x100000u);
    // The suffix is binary: 2mb is 2 * 1048576 = 2097152 bytes.
    EXPECT_EQ(c->intValue(Kw::MAX_SCHEDD_LOG), 2 << 20);
    // A value with two parts, "1mb,2mb", is read part by part: 1048576 first, then 2097152.
    EXPECT_EQ(c->firstValue(Kw::FS_NOTIFY), 1 << 20);
    EXPECT_EQ(c->secondValue(Kw::FS_NOTIFY), 2 << 20);
    EXPECT_EQ(c->administrators(), (std::vector<string>{"tarv", "ops"}));
    // The continued line is joined to the one before it and the whole is split at blanks, so the
    // backslash and the indentation leave no words of their own.
    EXPECT_EQ(c->listValue(Kw::ZQ_RSH_COMMAND),
              (std::vector<string>{"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=5"}));
    // Not configured: the defaults, 0 where the daemon chooses.
    EXPECT_EQ(c->intValue(Kw::POLLS_PER_UPDATE), 0);
    EXPECT_EQ(c->intValue(Kw::JOB_ACCT_Q_POLICY), 0);
    EXPECT_TRUE(c->boolValue(Kw::START_DAEMONS));
    EXPECT_EQ(c->intValue(Kw::MAX_STARTD_LOG), 10 << 20);
    EXPECT_EQ(c->secondValue(Kw::INODE_TERMINATE), 700);
}

// None of the files sets a port, so these are the built-in values. The socket type is part of the
// question: Startd has 9611 for streams and 9615 for datagrams, and -1 is the answer where a
// service has no port of that type, as for Schedd datagrams.
TEST_F(ConfigRead, ServicePortsDefaultToTheSystemPorts) {
    const struct {
        ZqService service;
        int socketType;
        int port;
    } cases[] = {
        {ZqService::MasterConfig, ZqCluster::kStream, 9601},
        {ZqService::Schedd, ZqCluster::kStream, 9605},
        {ZqService::ScheddStatus, ZqCluster::kStream, 9606},
        {ZqService::Startd, ZqCluster::kStream, 9611},
        {ZqService::Startd, ZqCluster::kDatagram, 9615},
        {ZqService::Master, ZqCluster::kStream, 9616},
        {ZqService::Master, ZqCluster::kDatagram, 9617},
        {ZqService::ResourceManager, ZqCluster::kStream, 9618},
        {ZqService::RegionManager, ZqCluster::kStream, 9680},
        {ZqService::Schedd, ZqCluster::kDatagram, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(config_->cluster()->getServicePort(c.service, c.socketType), c.port)
            << static_cast<int>(c.service) << "/" << c.socketType;
}

// long inherits from short, and both fall back to the default class. A value is taken from the
// nearest stanza that sets it, keyword by keyword.
TEST_F(ConfigRead, ClassesInheritThroughTheirChainAndTheDefault) {
    auto *shortClass = stanza<ZqClass>("short", ConfigType::CLASS);
    auto *longClass = stanza<ZqClass>("long", ConfigType::CLASS);
    ASSERT_TRUE(shortClass && longClass);
    EXPECT_EQ(shortClass->priority(), 10);
    // The default says "2:00:00, 1:30:00", hard limit first: 2 * 3600 = 7200 and 5400 seconds.
    EXPECT_EQ(shortClass->wallClockHard(), 7200);
    EXPECT_EQ(shortClass->wallClockSoft(), 5400);
    EXPECT_EQ(longClass->priority(), 10);           // from short
    // 48 * 3600 = 172800. A single value sets both limits, so the soft limit of 5400 from the
    // default is not mixed in.
    EXPECT_EQ(longClass->wallClockHard(), 172800);  // its own, soft = hard
    EXPECT_EQ(longClass->wallClockSoft(), 172800);
    EXPECT_EQ(longClass->nice(), 5);  // from default
    EXPECT_EQ(longClass->defaultResources(), (std::vector<string>{"ConsumableCpus(1)"}));
    // The caller owns the limit object, hence the unique_ptr. No class stanza sets a CPU limit, so
    // it is unlimited.
    std::unique_ptr<ZqLimit> cpu(longClass->limit(Kw::CPU_LIMIT));
    ASSERT_TRUE(cpu);
    EXPECT_TRUE(cpu->isUnlimited());
    EXPECT_EQ(cpu->resource(), ZqLimit::CPU);
}

TEST_F(ConfigRead, StanzaLookupsFallBackToTheDefaultOnlyWhenAsked) {
    EXPECT_EQ(config_->find_stanza("nosuch", ConfigType::CLASS), nullptr);
    // get_stanza answers with the default stanza where find_stanza gives null, and the caller gets
    // a reference to release in either case.
    ConfigContext *fallback = config_->get_stanza("nosuch", ConfigType::CLASS);
    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(fallback->name(), "default");
    const int before = fallback->refCount();
    fallback->rel_ref("StanzaTree::find");
    // Reading the count after the release works because the configuration still holds the stanza.
    EXPECT_EQ(fallback->refCount(), before - 1);  // the caller's reference is its own
    // Machines do not fall back in this way, although the file does have a default machine stanza:
    // an unknown machine stays unknown.
    EXPECT_EQ(config_->get_stanza("nosuch", ConfigType::MACHINE_STANZA), nullptr);
}

// The run classes of a machine: a name alone is one starter, name(n) is n,
// a name again adds to it; entries that read otherwise are left out.
TEST_F(ConfigRead, RunClassesOfAMachine) {
    ZqMachineStanza *node2 = config_->findMachine("node2");
    ASSERT_NE(node2, nullptr);
    ZqRunpolicy policy(*node2);
    // node2 sets no max_starters and is in no named group, so the 2 comes from the default machine
    // group.
    EXPECT_EQ(policy.maxStarters, 2);
    ASSERT_EQ(policy.classes.size(), 2u);
    EXPECT_STREQ(policy.classes[0]->name.c_str(), "short");
    // The list reads "short(2) long short (3) odd( x(y)". The blank splits "short (3)" into a
    // plain short, worth one starter, and "(3)", which has no name and is dropped. That makes 2 +
    // 1 = 3, not 5.
    EXPECT_EQ(policy.classes[0]->maxStarters, 3);
    EXPECT_EQ(policy.get_runclass("long")->maxStarters, 1);
    EXPECT_EQ(policy.get_runclass("odd("), nullptr);
    EXPECT_EQ(policy.get_runclass("x"), nullptr);
    EXPECT_EQ(policy.startersInUse, 0);
    // Released by hand because findMachine was called directly and the reference is not in held_.
    node2->rel_ref("test");
}

TEST_F(ConfigRead, UsersAndGroups) {
    auto *alice = stanza<ZqUser>("alice", ConfigType::USER);
    auto *physics = stanza<ZqGroup>("physics", ConfigType::GROUP);
    ASSERT_TRUE(alice && physics);
    // Comes from the default user stanza; the group below is alice's own.
    EXPECT_EQ(alice->defaultClass(), "short");
    EXPECT_EQ(alice->defaultGroup(), "physics");
    EXPECT_EQ(alice->accounts(), (std::vector<string>{"a1", "a2"}));
    // Set neither for alice nor for the default user. The max_jobs = 8 of her group belongs to the
    // group and does not show here.
    EXPECT_EQ(alice->maxJobs(), -1);
    EXPECT_EQ(physics->admins(), (std::vector<string>{"alice"}));
    EXPECT_EQ(physics->maxJobs(), 8);
}

TEST_F(ConfigRead, MachinesTakeOwnGroupDefaultAndClusterValuesInThatOrder) {
    ZqMachineStanza *node1 = config_->findMachine("n1");  // by alias
    ASSERT_NE(node1, nullptr);
    // Hands the reference from findMachine to the fixture, which releases it with the others.
    held_.push_back(node1);
    ZqMachineStanza *node2 = stanza<ZqMachineStanza>("node2", ConfigType::MACHINE_STANZA);
    ASSERT_NE(node2, nullptr);
    EXPECT_EQ(node1->name(), "node1");
    EXPECT_EQ(node1->maxStarters(), 4);     // its own
    EXPECT_EQ(node1->region(), "r1");       // its machine group
    EXPECT_DOUBLE_EQ(node1->speed(), 2.5);  // its machine group
    EXPECT_TRUE(node1->startdRunsHere());   // the default machine over the cluster's false
    EXPECT_TRUE(node1->xRunsHere());        // the cluster's value
    EXPECT_TRUE(node1->scheddRunsHere());   // the keyword's default
    EXPECT_EQ(node2->machineGroup(), "");
    // The default machine stanza sets no max_starters, so the search goes on to the default
    // machine group.
    EXPECT_EQ(node2->maxStarters(), 2);  // the default machine group
    EXPECT_FALSE(node2->scheddRunsHere());
    // The alias is written node1.example.org, so names are compared without regard to case.
    EXPECT_TRUE(node1->answersTo("NODE1.example.org"));
    EXPECT_FALSE(node2->answersTo("n1"));
}

TEST_F(ConfigRead, MachineGroupsHoldTheirMachines) {
    auto *racks = stanza<ZqMachineGroup>("racks", ConfigType::MACHINE_GROUP);
    // node2 names no machine group and is placed in this one, which takes its max_starters from
    // the default group as a named group would.
    auto *implicit =
        stanza<ZqMachineGroup>(ZqMachineGroup::kImplicitGroup, ConfigType::MACHINE_GROUP);
    ASSERT_TRUE(racks && implicit);
    ASSERT_EQ(racks->machines().size(), 1u);
    EXPECT_EQ(racks->machines()[0]->name(), "node1");
    ASSERT_EQ(implicit->machines().size(), 1u);
    EXPECT_EQ(implicit->machines()[0]->name(), "node2");
    EXPECT_EQ(implicit->intValue(Kw::MAX_STARTERS), 2);
    ASSERT_NE(config_->defaultMachineGroup(), nullptr);
    EXPECT_EQ(config_->defaultMachineGroup()->intValue(Kw::MAX_STARTERS), 2);
}

TEST_F(ConfigRead, AdaptersKnowTheirKinds) {
    ZqMachineStanza *node1 = stanza<ZqMachineStanza>("node1", ConfigType::MACHINE_STANZA);
    ASSERT_NE(node1, nullptr);
    ASSERT_EQ(node1->adapters().size(), 2u);
    // The adapters stand in the order of the adapter_stanzas line, Ethernet first.
    ZqAdapter *eth = node1->adapters()[0];
    ZqAdapter *ib = node1->adapters()[1];
    EXPECT_EQ(eth->adapterName(), "eth0");
    EXPECT_EQ(eth->interfaceAddress(), "10.0.0.1");
    EXPECT_EQ(eth->sub_type(), ConfigType::ADAPTER);
    EXPECT_FALSE(eth->isKindOf(ConfigType::SWITCH_ADAPTER));
    // adapter_type = ib_hca chooses this kind; the Ethernet stanza gives no type and is a plain
    // adapter. An InfiniBand adapter also counts as a switch adapter and as an adapter, but not as
    // an aggregate.
    EXPECT_EQ(ib->sub_type(), ConfigType::IB_HCA_ADAPTER);
    EXPECT_TRUE(ib->isKindOf(ConfigType::SWITCH_ADAPTER));
    EXPECT_TRUE(ib->isKindOf(ConfigType::ADAPTER));
    EXPECT_FALSE(ib->isKindOf(ZQ_AggregateAdapterType));
    EXPECT_EQ(ib->networkId(), 7);
    // Any adapter kind finds the adapter tree.
    EXPECT_EQ(stanza<ZqAdapter>("node1_ib0", ConfigType::SWITCH_ADAPTER), ib);
}

TEST_F(ConfigRead, RegionsOfThisCluster) {
    ZqRegion *r1 = config_->cluster()->getRegion("r1");
    ASSERT_NE(r1, nullptr);
    // getRegion also hands over a reference, which the fixture releases.
    held_.push_back(r1);
    EXPECT_EQ(r1->heartbeatInterval(), ZqRegion::kDefaultHeartbeatInterval);  // 0 stands for it
    EXPECT_EQ(r1->heartbeatRetries(), 5);                                     // the default region
    EXPECT_TRUE(config_->cluster()->checkRegionManager("r1", "node2"));
    // w1 is a host of another cluster and is not in the region_mgr_list of r1.
    EXPECT_FALSE(config_->cluster()->checkRegionManager("r1", "w1"));
    EXPECT_EQ(config_->cluster()->getRegion("r2"), nullptr);
    // A negative count is not kept: the built-in default replaces it, not the 5 from the default
    // region.
    r1->setHeartbeatRetries(-4);
    EXPECT_EQ(r1->heartbeatRetries(), ZqRegion::kDefaultHeartbeatRetries);
    r1->setActiveRegionManager("node2");
    EXPECT_EQ(r1->activeRegionManager(), "node2");
}

TEST_F(ConfigRead, MulticlusterEntriesAndHowEachClusterIsReached) {
    // east and west; the multicluster stanza describes what joins them and is not an entry.
    ASSERT_EQ(config_->getMClusterVector().size(), 2u);
    ZqCluster *c = config_->cluster();
    ZqMCluster *local = c->getMCluster();
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->name(), "east");
    // main_scale_across_cluster = east sets this flag on the local entry, while west, further
    // down, carries RUNS_OTHER_MAIN.
    EXPECT_TRUE(local->flagIsSet(ZqMCluster::MAIN_SCALE_ACROSS));
    EXPECT_TRUE(local->usesSsl());
    EXPECT_EQ(local->sslPort(), 9607);
    EXPECT_TRUE(c->isScaleAcrossMain());
    EXPECT_TRUE(c->isThisMyLocalCluster("east"));
    // Released here under the label of the call that supplied it, as it is not in held_.
    local->rel_ref("ZqCluster::getMCluster");

    ZqMCluster *west = c->getRemoteCluster("west");
    ASSERT_NE(west, nullptr);
    EXPECT_TRUE(west->flagIsSet(ZqMCluster::RUNS_OTHER_MAIN));
    EXPECT_EQ(west->listValue(Kw::EXCLUDE_USERS), (std::vector<string>{"mallory"}));
    west->rel_ref("ZqMCluster::getRemoteCluster");

    std::vector<string> hosts;
    string error;
    EXPECT_EQ(c->getRemoteInboundScheddList("west", hosts, error), 0);
    EXPECT_EQ(hosts, (std::vector<string>{"w1", "w2"}));
    // hosts still holds w1 and w2 from the call above. Getting node2 alone shows that the list is
    // replaced and not appended to.
    EXPECT_EQ(c->getLocalOutboundScheddList("west", hosts), 0);
    EXPECT_EQ(hosts, (std::vector<string>{"node2"}));
    // An unknown cluster gives 1 and an error text, where success gives 0.
    EXPECT_EQ(c->getRemoteInboundScheddList("north", hosts, error), 1);
    EXPECT_NE(error.find('n'), -1);
}

TEST_F(ConfigRead, ClusterUpChangesTheFlagAndMarksTheField) {
    ZqMCluster *west = config_->cluster()->getRemoteCluster("west");
    ASSERT_NE(west, nullptr);
    // The result is the state before the call: 0 because west was down, then 1 for the repeated
    // call, and 1 again when it is taken down.
    EXPECT_EQ(west->set_cluster_up(true), 0);
    EXPECT_TRUE(west->flagIsSet(ZqMCluster::UP));
    EXPECT_TRUE(west->changedFields().test(ConfigSpec::MCLUSTER_FLAGS));
    // Cleared so that the mark found after the second call must come from that call.
    west->changedFields().clearAll();
    EXPECT_EQ(west->set_cluster_up(true), 1);  // already up: still marked
    EXPECT_TRUE(west->changedFields().test(ConfigSpec::MCLUSTER_FLAGS));
    EXPECT_EQ(west->set_cluster_up(false), 1);
    EXPECT_FALSE(west->flagIsSet(ZqMCluster::UP));
    west->rel_ref("ZqMCluster::getRemoteCluster");
}
}  // namespace

// node1 has no resources line of its own and takes the one of racks. Entries that can be read
// become amounts, and the others come back as words in rejected.
TEST_F(ConfigRead, MachineResourcesAreReadAsAmountsInheritedFromTheGroup) {
    auto *node1 = stanza<ZqMachineStanza>("node1", ConfigType::MACHINE_STANZA);
    ASSERT_NE(node1, nullptr);
    EXPECT_TRUE(node1->resourceEnforcement());
    std::vector<string> rejected;
    std::vector<ZqResource *> resources = node1->consumableResources(rejected);
    // ALL is kept as a flag with amount 0. Memory is counted in megabytes, so 2gb becomes 2 * 1024
    // = 2048, while 3000 has no unit and is taken as it stands.
    struct Expected {
        const char *name;
        int64_t amount;
        int flags;
    } expected[] = {{"ConsumableCpus", 0, ZqResource::ALL},
                    {"ConsumableMemory", 2048, 0},  // megabytes
                    {"ConsumableVirtualMemory", 3000, 0},
                    {"Tokens", 5, 0}};
    // Fatal, because the loop below uses the same index for both lists.
    ASSERT_EQ(resources.size(), std::size(expected));
    for (size_t i = 0; i < resources.size(); ++i) {
        EXPECT_STREQ(resources[i]->name.c_str(), expected[i].name);
        EXPECT_EQ(resources[i]->initial, expected[i].amount) << expected[i].name;
        EXPECT_EQ(resources[i]->current, expected[i].amount) << expected[i].name;
        EXPECT_EQ(resources[i]->flags, expected[i].flags) << expected[i].name;
        // The resource objects belong to the caller.
        delete resources[i];
    }
    std::vector<std::string> words;
    for (const string &w : rejected) words.push_back(w.c_str());
    // Rejected in the order of the file: a unit on a plain count, a word for a number, a negative
    // amount, an amount without a name, and a missing closing bracket. Tokens(5) and Tokens(5mb)
    // show that one bad entry does not cost the good one of the same name.
    EXPECT_EQ(words, (std::vector<std::string>{"Tokens(5mb)", "ConsumableMemory(much)",
                                               "ConsumableCpus(-1)", "(4)", "Gpus(2"}));
}
