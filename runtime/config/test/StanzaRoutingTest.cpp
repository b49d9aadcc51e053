// The stanza objects in their element form: through a record stream and
// back, into objects the factory makes; malformed and truncated input is
// refused without a crash.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/config/ZqAdapter.h"
#include "runtime/config/ZqClass.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/config/ZqMachineGroup.h"
#include "runtime/config/ZqUser.h"
#include "runtime/stream/ZqStream.h"

namespace {
// Stanza objects are filled from keyword text, written as one record into a stream, and read back
// through a factory that picks the class from the type code. Writing needs encode, route and
// endofrecord in that order; reading needs decode, skiprecord and route_decode. Most tests go
// through memory with the helpers here, one through a socket pair, and the last two build records
// by hand to get input that the objects would not write themselves. The types must be registered
// first, which the fixture does before each test.
ConfigValue parsed(Kw id, const char *text) {
    ConfigValue v;
    string why;
    EXPECT_TRUE(parseValue(Keywords::def(id), text, v, why)) << why.c_str();
    return v;
}

// The bytes are taken only after endofrecord has closed the record, since a reader starts by
// looking for a whole record.
std::vector<char> encoded(Element &e) {
    auto s = NetRecordStream::overMemory();
    s->encode();
    EXPECT_TRUE(e.route(*s));
    EXPECT_TRUE(s->endofrecord(1));
    return s->buffer();
}

// The element read back from bytes, or null when they are refused.
Element *decoded(const std::vector<char> &bytes) {
    auto s = NetRecordStream::overMemory(bytes);
    s->decode();
    Element *e = nullptr;
    // A missing record and an element that cannot be decoded both give null, so callers cannot
    // tell them apart. A result that is not null belongs to the caller, who puts it in an
    // ElementHolder.
    if (!s->skiprecord() || !Element::route_decode(*s, e)) return nullptr;
    return e;
}

// The sets of keywords are compared before the values, so a keyword that was lost or added on the
// way fails even though the loop walks only those of a.
void expectSameValues(ConfigContext &a, ConfigContext &b) {
    EXPECT_EQ(a.name(), b.name());
    EXPECT_EQ(a.setKeywords(), b.setKeywords());
    for (Kw id : a.setKeywords()) EXPECT_TRUE(a.value(id) == b.value(id)) << Keywords::def(id).name;
}

class StanzaRouting : public ::testing::Test {
protected:
    void SetUp() override { registerConfigTypes(); }
};

TEST_F(StanzaRouting, ClassUserWithEveryValueKind) {
    ZqClass c("long");
    c.setValue(Kw::PRIORITY, parsed(Kw::PRIORITY, "-4"));
    c.setValue(Kw::WALL_CLOCK_LIMIT, parsed(Kw::WALL_CLOCK_LIMIT, "2:00:00,1:00:00"));
    c.setValue(Kw::DATA_LIMIT, parsed(Kw::DATA_LIMIT, "1gb"));
    c.setValue(Kw::ALLOW_SCALE_ACROSS_JOBS, parsed(Kw::ALLOW_SCALE_ACROSS_JOBS, "yes"));
    c.setValue(Kw::DEFAULT_RESOURCES,
               parsed(Kw::DEFAULT_RESOURCES, "ConsumableCpus(2) Memory(1gb)"));
    c.setValue(Kw::CKPT_DIR, parsed(Kw::CKPT_DIR, "/ckpt"));
    ElementHolder back(decoded(encoded(c)));
    ASSERT_TRUE(back.get());
    // The type is checked before the cast because static_cast would not notice a wrong class.
    ASSERT_EQ(back->sub_type(), ConfigType::CLASS);
    expectSameValues(c, *static_cast<ZqClass *>(back.get()));
    // The text was 2:00:00,1:00:00 with the hard limit first, so the soft one is one hour, 3600
    // seconds.
    EXPECT_EQ(static_cast<ZqClass *>(back.get())->wallClockSoft(), 3600);

    ZqUser u("alice");
    u.setValue(Kw::ACCOUNT, parsed(Kw::ACCOUNT, ""));  // an empty list travels too
    ElementHolder user(decoded(encoded(u)));
    ASSERT_TRUE(user.get());
    expectSameValues(u, *static_cast<ZqUser *>(user.get()));
    // A keyword set to an empty list differs from one that is not set, and the difference must
    // survive the trip.
    EXPECT_TRUE(static_cast<ZqUser *>(user.get())->isSet(Kw::ACCOUNT));
}

TEST_F(StanzaRouting, MachineGroupCarriesItsMachinesAndTheirAdapters) {
    auto *group = new ZqMachineGroup("racks");
    ContextRef holdGroup(group, "test");
    group->setValue(Kw::SPEED, parsed(Kw::SPEED, "2.5"));
    auto *machine = new ZqMachineStanza("node1");
    machine->setValue(Kw::ALIAS, parsed(Kw::ALIAS, "n1"));
    machine->setValue(Kw::SCHEDD_RUNS_HERE, parsed(Kw::SCHEDD_RUNS_HERE, "false"));
    // Two adapters of different types go into the same list, so the type of each has to travel
    // with it; the checks below also fix their order.
    auto *ib = new ZqAdapter(ConfigType::IB_SWITCH_ADAPTER, "node1_ib0");
    ib->setValue(Kw::NETWORK_ID, parsed(Kw::NETWORK_ID, "77"));
    machine->addAdapter(ib);
    machine->addAdapter(new ZqAdapter(ConfigType::ADAPTER, "node1_eth0"));
    group->addMachine(machine);

    ElementHolder back(decoded(encoded(*group)));
    ASSERT_TRUE(back.get());
    auto *g = static_cast<ZqMachineGroup *>(back.get());
    expectSameValues(*group, *g);
    ASSERT_EQ(g->machines().size(), 1u);
    ZqMachineStanza *m = g->machines()[0];
    expectSameValues(*machine, *m);
    ASSERT_EQ(m->adapters().size(), 2u);
    EXPECT_EQ(m->adapters()[0]->sub_type(), ConfigType::IB_SWITCH_ADAPTER);
    EXPECT_EQ(m->adapters()[0]->networkId(), 77);
    EXPECT_EQ(m->adapters()[1]->sub_type(), ConfigType::ADAPTER);
    EXPECT_EQ(m->adapters()[0]->refCount(), 1);  // held by its machine only
}

TEST_F(StanzaRouting, ClusterCarriesItsRegionsAndMulticlusterEntryItsFlags) {
    auto *cluster = new ZqCluster(ZqCluster::kThisCluster);
    ContextRef holdCluster(cluster, "test");
    cluster->setValue(Kw::TARV_ADMIN, parsed(Kw::TARV_ADMIN, "root ops"));
    auto *region = new ZqRegion("r1");
    region->setValue(Kw::REGION_MGR_LIST, parsed(Kw::REGION_MGR_LIST, "a b"));
    // The active manager is set by its own call and not as a keyword value, so it is checked
    // separately after decoding.
    region->setActiveRegionManager("b");
    cluster->addRegion(region);
    ElementHolder back(decoded(encoded(*cluster)));
    ASSERT_TRUE(back.get());
    auto *c = static_cast<ZqCluster *>(back.get());
    expectSameValues(*cluster, *c);
    ASSERT_EQ(c->regions().size(), 1u);
    EXPECT_EQ(c->regions()[0]->activeRegionManager(), "b");
    // The host a is in the manager list but is not the active one, so being listed is enough.
    EXPECT_TRUE(c->checkRegionManager("r1", "a"));

    ZqMCluster entry("west");
    entry.setValue(Kw::INBOUND_SCHEDD_HOSTS, parsed(Kw::INBOUND_SCHEDD_HOSTS, "w1"));
    entry.setFlags(ZqMCluster::RUNS_OTHER_MAIN | ZqMCluster::UP);
    ElementHolder mc(decoded(encoded(entry)));
    ASSERT_TRUE(mc.get());
    // The whole flag word is compared, so a lost bit fails as well as an extra one.
    EXPECT_EQ(static_cast<ZqMCluster *>(mc.get())->flags(),
              ZqMCluster::RUNS_OTHER_MAIN | ZqMCluster::UP);
    expectSameValues(entry, *static_cast<ZqMCluster *>(mc.get()));
}

TEST_F(StanzaRouting, OverASocketPair) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ZqClass c("short");
    c.setValue(Kw::NICE, parsed(Kw::NICE, "7"));
    {
        auto out = NetRecordStream::overDescriptor(fds[0]);
        out->encode();
        ASSERT_TRUE(c.route(*out));
        // The record is finished before the same thread starts to read. It is small enough for the
        // socket buffer, so the write does not wait for a reader.
        ASSERT_TRUE(out->endofrecord(1));
    }
    auto in = NetRecordStream::overDescriptor(fds[1]);
    in->decode();
    ASSERT_TRUE(in->skiprecord());
    Element *e = nullptr;
    ASSERT_TRUE(Element::route_decode(*in, e));
    ElementHolder back(e);
    EXPECT_EQ(static_cast<ZqClass *>(e)->nice(), 7);
    close(fds[0]);
    close(fds[1]);
}

// Every cut of a valid encoding is refused, and so is a value of the wrong
// form or a nested object of the wrong type.
TEST_F(StanzaRouting, TruncatedAndForeignInputIsRefused) {
    auto *group = new ZqMachineGroup("g");
    ContextRef hold(group, "test");
    auto *machine = new ZqMachineStanza("m");
    machine->setValue(Kw::RESOURCES, parsed(Kw::RESOURCES, "a b c"));
    machine->addAdapter(new ZqAdapter(ConfigType::AGGREGATE_ADAPTER, "bond0"));
    group->addMachine(machine);
    // The group holds a machine, an adapter and a list of strings, so the cuts fall inside nested
    // objects as well as between plain values.
    const std::vector<char> whole = encoded(*group);
    for (size_t cut = 0; cut + 1 < whole.size(); ++cut) {
        std::vector<char> part(whole.begin(), whole.begin() + static_cast<long>(cut));
        // The record mark still claims the whole length: the reader runs out.
        ElementHolder e(decoded(part));
        EXPECT_EQ(e.get(), nullptr) << "cut at " << cut;
    }

    // A class whose priority arrives as text.
    auto s = NetRecordStream::overMemory();
    s->encode();
    int code = ConfigType::CLASS, spec = Keywords::def(Kw::PRIORITY).spec, end = -1;
    StringElement bad("high");
    // The layout of an object is its type code, then pairs of a specification number and a value,
    // then -1. Only the kind of the value is wrong here: text where an integer belongs.
    ASSERT_TRUE(s->route(code) && s->route(spec) && bad.route(*s) && s->route(end));
    ASSERT_TRUE(s->endofrecord(1));
    EXPECT_EQ(decoded(s->buffer()), nullptr);

    // A machine group whose machine list holds a class.
    auto t = NetRecordStream::overMemory();
    t->encode();
    int groupCode = ConfigType::MACHINE_GROUP, listSpec = ConfigSpec::MACHINE_GROUP_MACHINES;
    ArrayElement list;
    // The class is a valid object in itself and is refused only for its place in a list of
    // machines.
    list.items.push_back(new ZqClass("intruder"));
    ASSERT_TRUE(t->route(groupCode) && t->route(listSpec) && list.route(*t) && t->route(end));
    ASSERT_TRUE(t->endofrecord(1));
    EXPECT_EQ(decoded(t->buffer()), nullptr);

    // A keyword of another stanza type inside a class.
    auto u = NetRecordStream::overMemory();
    u->encode();
    // The number is known but belongs to adapters, and that is an error, unlike the unknown number
    // in the next test, which is passed over.
    int adapterSpec = Keywords::def(Kw::ADAPTER_NAME).spec;
    StringElement name("eth0");
    ASSERT_TRUE(u->route(code) && u->route(adapterSpec) && name.route(*u) && u->route(end));
    ASSERT_TRUE(u->endofrecord(1));
    EXPECT_EQ(decoded(u->buffer()), nullptr);
}

TEST_F(StanzaRouting, UnknownCodesFromANewerPeerAreSkipped) {
    auto s = NetRecordStream::overMemory();
    s->encode();
    // The value behind the unknown number 129999 is a complete element, so the reader can step
    // over it without knowing its meaning. The priority comes after it, so reading 3 shows that
    // the reader found its place again.
    int code = ConfigType::USER, future = 129999, priority = Keywords::def(Kw::PRIORITY).spec,
        end = -1;
    IntElement something(5), three(3);
    ASSERT_TRUE(s->route(code) && s->route(future) && something.route(*s) && s->route(priority) &&
                three.route(*s) && s->route(end));
    ASSERT_TRUE(s->endofrecord(1));
    ElementHolder back(decoded(s->buffer()));
    ASSERT_TRUE(back.get());
    EXPECT_EQ(static_cast<ZqUser *>(back.get())->priority(), 3);
}
}  // namespace
