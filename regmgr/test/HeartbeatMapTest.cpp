/*
 * Checks how HeartbeatMap pairs a machine's interfaces with the region manager's own by subnet,
 * and how the map travels over a stream. The streams work in memory, so a record written by one is
 * read back by another from the same bytes.
 */
#include "regmgr/HeartbeatMap.h"

#include <gtest/gtest.h>

#include "runtime/stream/ZqStream.h"

namespace {
using Iface = AdapterStatusTree::Interface;

TEST(HeartbeatMap, EachInterfaceIsPairedWithEveryOwnInterfaceOnItsSubnetInListOrder) {
    const std::vector<Iface> own = {{"rm", "a", "10.1.0.1", "255.255.255.0"},
                                    {"rm", "b", "10.2.0.1", "255.255.255.0"},
                                    {"rm", "c", "10.1.0.2", "255.255.255.0"},
                                    {"rm", "d", "0.0.0.0", "255.255.255.0"}};
    const std::vector<Iface> theirs = {{"m", "x", "10.1.0.9", "255.255.255.0"},
                                       {"m", "y", "10.3.0.9", "255.255.255.0"},
                                       {"m", "z", "10.2.0.9", "255.255.255.0"},
                                       {"m", "w", "10.2.0.8", ""}};
    HeartbeatMap map = HeartbeatMap::build(theirs, own, 9681, 7);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"10.1.0.9", "10.1.0.1"}, {"10.1.0.9", "10.1.0.2"}, {"10.2.0.9", "10.2.0.1"}};
    EXPECT_EQ(map.pairs, expected) << "10.3.0.9 has no partner; 10.2.0.8 has no netmask";
    EXPECT_EQ(map.port, 9681);
    EXPECT_EQ(map.interval, 7);
}

TEST(HeartbeatMap, TheWireFormIsPortIntervalCountAndThePairsAndReadsBackWhole) {
    HeartbeatMap map;
    map.port = 9681;
    map.interval = 5;
    map.pairs = {{"10.1.0.9", "10.1.0.1"}, {"10.1.0.9", "10.1.0.2"}, {"10.2.0.9", "10.2.0.1"}};
    auto writer = NetRecordStream::overMemory();
    writer->encode();
    ASSERT_TRUE(map.route(*writer));
    writer->endofrecord(1);
    // The record's fixed words, read one by one.
    auto words = NetRecordStream::overMemory(writer->buffer());
    words->decode();
    // Each reader here calls decode and then skiprecord before its first route, to stand at the
    // start of the record.
    words->skiprecord();
    int port = 0, interval = 0, n = 0;
    ASSERT_TRUE(words->route(port) && words->route(interval) && words->route(n));
    EXPECT_EQ(port, 9681);
    EXPECT_EQ(interval, 5);
    EXPECT_EQ(n, 3);
    auto r = NetRecordStream::overMemory(writer->buffer());
    r->decode();
    r->skiprecord();
    HeartbeatMap back;
    ASSERT_TRUE(back.route(*r));
    EXPECT_EQ(back.pairs, map.pairs);
    // A count above the pairs that follow does not read.
    auto shortWriter = NetRecordStream::overMemory();
    shortWriter->encode();
    // The count promises three pairs but one follows, so route has to fail instead of answering a
    // short map. The port and interval written are those decoded above.
    int three = 3;
    string a("10.1.0.9"), b("10.1.0.1");
    ASSERT_TRUE(shortWriter->route(port) && shortWriter->route(interval) && shortWriter->route(three) &&
                shortWriter->route(a) && shortWriter->route(b));
    shortWriter->endofrecord(1);
    auto shortReader = NetRecordStream::overMemory(shortWriter->buffer());
    shortReader->decode();
    shortReader->skiprecord();
    HeartbeatMap partial;
    EXPECT_FALSE(partial.route(*shortReader));
}
}  // namespace
