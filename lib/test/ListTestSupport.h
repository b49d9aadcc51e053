// Pieces the routable-list tests share: the ways a list travels in a case,
// writing and reading a list one record at a time, and a fixture that
// registers the test contexts and checks that no test record leaks.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "runtime/model/Context.h"
#include "runtime/stream/ZqStream.h"
#include "testing/TestContexts.h"
#include "testing/WireCheck.h"

namespace ListTestSupport {

// No peer machine; a peer at 0 is a machine never heard from, which is
// unknown as well.
constexpr int kUnknownPeer = -1;

// How a list travels in a case: the tagged form or the untagged one, and the
// peer version the thread exchanges with (which picks the older form).
enum class Form { Tagged, Untagged };
struct Way {
    const char *name;
    Form form;
    int peer;
};

inline std::unique_ptr<ScopedPeer> peerAt(int version) {
    return version == kUnknownPeer ? nullptr : std::make_unique<ScopedPeer>(version);
}

inline int routeList(Context &list, Form form, ZqStream &s) {
    return form == Form::Tagged ? list.route(s) : list.routeFastPath(s);
}

// One record holding list in way's form, sent with update mode mode.
inline std::vector<char> writeList(Context &list, const Way &way, int mode = 1) {
    auto peer = peerAt(way.peer);
    int rc = 0;
    std::vector<char> bytes = writeRecord(
        [&](ZqStream &s) {
            s.updateMode = mode;
            return routeList(list, way.form, s);
        },
        &rc);
    EXPECT_EQ(rc, 1) << way.name;
    return bytes;
}

inline int readList(Context &list, const Way &way, const std::vector<char> &bytes) {
    auto peer = peerAt(way.peer);
    return readRecord(bytes, [&](ZqStream &s) { return routeList(list, way.form, s); });
}

// The stream's update mode after list read bytes in way's form, the stream
// starting at mode 1.
inline int updateModeAfterReading(Context &list, const Way &way, const std::vector<char> &bytes) {
    auto peer = peerAt(way.peer);
    int after = -1;
    readRecord(bytes, [&](ZqStream &s) {
        s.updateMode = 1;
        int rc = routeList(list, way.form, s);
        after = s.updateMode;
        return rc;
    });
    return after;
}

// Registers the test contexts; at the end empties the shared registries and
// checks that every test record made was deleted again.
class ListTest : public ::testing::Test {
protected:
    void SetUp() override {
        registerTestContexts();
        baseline_ = TestRecord::liveCount();
    }
    void TearDown() override {
        TestMachine::registry().clear();
        TestCluster::registry().clear();
        TestMachine::refuseAllocate(false);
        EXPECT_EQ(TestRecord::liveCount(), baseline_) << "test records leaked or lost";
    }

private:
    int baseline_ = 0;
};

}  // namespace ListTestSupport
