// Network tables: the merge (a task once, never two tasks on one window of
// one adapter, each contributor counted once), the routed form with a cut
// record, and the software adapters' windows and table records.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/config/ConfigTypes.h"
#include "runtime/config/ConfigValue.h"
#include "runtime/config/ZqAdapter.h"
#include "runtime/model/ZqSwitchAdapter.h"
#include "runtime/model/ZqSwitchTable.h"
#include "runtime/stream/ZqStream.h"

namespace {
using Row = ZqSwitchTable::Row;

Row row(int task, int window, int adapter) {
    Row r;
    r.taskId = task;
    r.windowId = window;
    r.adapterId = adapter;
    return r;
}

// A table held by the test (one reference), with rows.
struct Table {
    // All tables made here share the same step id and table key, so they match each other unless a
    // test changes a field. The reference taken here is the one the destructor gives up. A Table
    // must not be copied, as both copies would release the same reference.
    explicit Table(const std::vector<Row> &rows = {}) : t(new ZqSwitchTable()) {
        t->get_ref("test");
        t->stepId = "h.1.0";
        t->tableKey = 4;
        for (const Row &r : rows) t->appendRow(r);
    }
    ~Table() { t->rel_ref("test"); }
    ZqSwitchTable *t;
};

// Lists the task ids in row order, so a comparison checks the order of the rows as well as which
// tasks are present.
std::vector<int> tasksOf(ZqSwitchTable &t) {
    std::vector<int> ids;
    for (const Row &r : t.rows()) ids.push_back(r.taskId);
    return ids;
}

TEST(SwitchTableMerge, ATaskIsHeldOnceAndNoWindowTwice) {
    // The table already holds task 0 on window 0 and task 1 on window 1, both of adapter 7.
    // Offering task 2 on window 0 of adapter 7 is refused and leaves the tasks at 0 and 1. The
    // same window on adapter 9 is accepted, because windows are numbered per adapter.
    struct Case {
        const char *name;
        std::vector<Row> incoming;
        int refused;
        std::vector<int> tasks;
    } cases[] = {
        {"rows of other tasks join", {row(2, 0, 8), row(3, 1, 8)}, 0, {0, 1, 2, 3}},
        {"a row that came before is kept once", {row(1, 1, 7)}, 0, {0, 1}},
        {"a task on another window is refused", {row(1, 5, 7)}, 1, {0, 1}},
        {"a window of the adapter another task holds is refused", {row(2, 0, 7)}, 1, {0, 1}},
        {"the same window number of another adapter is free", {row(2, 0, 9)}, 0, {0, 1, 2}},
    };
    for (const Case &c : cases) {
        Table complete({row(0, 0, 7), row(1, 1, 7)});
        complete.t->initTable(4);
        // The unnamed table lives until the end of this statement, long enough for its rows to be
        // merged.
        complete.t->add(*Table({row(0, 0, 7), row(1, 1, 7)}).t);
        Table in(c.incoming);
        // The result is the number of refused rows, so 0 means that all were taken or were already
        // there. A refused row does not undo the rest of the table.
        EXPECT_EQ(complete.t->add(*in.t), c.refused) << c.name;
        EXPECT_EQ(tasksOf(*complete.t), c.tasks) << c.name;
        // The counter follows the distinct tasks held, not the rows offered: a repeated row for
        // task 1 leaves it at 2.
        EXPECT_EQ(complete.t->tasksUpdated(), static_cast<int>(c.tasks.size())) << c.name;
    }
}

TEST(SwitchTableMerge, EachContributorOfAPartialTableCountsOnce) {
    Table partial;
    Table mine({row(0, 0, 1)}), child({row(1, 0, 2)});
    partial.t->add(*mine.t, "host2");
    partial.t->add(*child.t, "host3");
    // The name passed along identifies the contributor, so a second delivery from host3 leaves the
    // count at 2 and task 1 in a single row.
    partial.t->add(*child.t, "host3");  // sent again after a refusal
    EXPECT_EQ(partial.t->reportedChildren(), 2);
    EXPECT_EQ(tasksOf(*partial.t), (std::vector<int>{0, 1}));
}

TEST(SwitchTableMerge, TablesMatchByStepOrJobKeyAndTheirKeyAndSequence) {
    Table a, b;
    a.t->jobKey = b.t->jobKey = 12;
    EXPECT_TRUE(a.t->matches(*b.t));
    // One field is changed at a time. A different sequence is enough to tell two tables apart, and
    // so is a different step id, even though both job keys are still 12.
    b.t->tableSequence = 1;
    EXPECT_FALSE(a.t->matches(*b.t));
    b.t->tableSequence = 0;
    b.t->stepId = "h.2.0";
    EXPECT_FALSE(a.t->matches(*b.t));
    b.t->stepId = "";  // restored from a status file: the job key decides
    EXPECT_TRUE(a.t->matches(*b.t));
    string id;
    // The printed id is made of the table key and the sequence, here 4 and 0.
    EXPECT_STREQ(a.t->id(id).c_str(), "(4,0)");
}

TEST(SwitchTableRoute, ATableTravelsWholeAndACutRecordIsRefused) {
    Table sent({row(5, 2, 7), row(6, 3, 7)});
    // A value above 32 bits, which would be lost if the field were narrowed anywhere on the way.
    sent.t->networkId = 1ULL << 40;
    sent.t->usageName = "sn_all";
    auto writer = NetRecordStream::overMemory();
    Element *e = sent.t;
    ASSERT_TRUE(writer->route(e));
    ASSERT_TRUE(writer->endofrecord(1));
    const std::vector<char> whole = writer->buffer();
    // The full record must decode. The other two lengths end the data near its end and early on,
    // and both must be refused.
    for (size_t cut : {whole.size(), whole.size() - 8, size_t(20)}) {
        std::vector<char> bytes(whole.begin(), whole.begin() + static_cast<long>(cut));
        if (cut != whole.size()) {
            // The record marker says how long the record is: keep it true.
            const uint32_t length = static_cast<uint32_t>(cut - 4) | 0x80000000u;
            // The length leaves out the marker's own four bytes, and the top bit marks the last
            // fragment of a record. A cut of 20 gives 16 and the marker 0x80000010, written
            // highest byte first as 80 00 00 10.
            for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(length >> (24 - 8 * i));
        }
        auto reader = NetRecordStream::overMemory(bytes);
        reader->decode();
        // The reader has to be moved onto the start of a record before anything can be decoded
        // from it.
        ASSERT_TRUE(reader->skiprecord());
        Table got;
        // The pointer already refers to a table, so decoding fills that one and the checks below
        // read it through got.
        Element *into = got.t;
        const bool read = Element::route_decode(*reader, into);
        EXPECT_EQ(read, cut == whole.size()) << cut;
        if (!read) continue;
        EXPECT_EQ(got.t->networkId, 1ULL << 40);
        EXPECT_STREQ(got.t->usageName.c_str(), "sn_all");
        EXPECT_EQ(tasksOf(*got.t), (std::vector<int>{5, 6}));
    }
}

// Gives each test an adapter named sw0 with two windows and the id 7, which is why rows for
// adapter 7 are its own and others are foreign. Records go to "rec" inside a fresh temporary
// directory. The fixture does not create "rec", so the adapter has to do that when it loads a
// table.
class SoftwareAdapter : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array is needed because mkdtemp replaces the X characters in place with the
        // name it chose.
        char pattern[] = "/tmp/switch-adapter-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        stanza_ = std::make_unique<ZqAdapter>(ConfigType::SWITCH_ADAPTER, "sw0");
        set(Kw::ADAPTER_WINDOWS, 2);
        set(Kw::SWITCH_NODE_NUMBER, 7);
        adapter_ = std::make_unique<ZqSwitchAdapter>(*stanza_, string((dir_ + "/rec").c_str()));
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
    void set(Kw id, int64_t n) {
        ConfigValue v(ValueKind::Int);
        v.setNumber(n);
        stanza_->setValue(id, v);
    }
    // Returns the window handed out, or -1 when the adapter refuses, so a test can compare both
    // outcomes in one expression.
    int allocate(int task) {
        ZqNetworkReq req;
        req.taskId = task;
        ZqAdapterUsage usage;
        return adapter_->allocateResources(req, usage) ? usage.windowId : -1;
    }

    std::string dir_;
    std::unique_ptr<ZqAdapter> stanza_;
    std::unique_ptr<ZqSwitchAdapter> adapter_;
};

TEST_F(SoftwareAdapter, WindowsAreHandedOutUntilNoneIsLeftAndComeBackWhenFreed) {
    EXPECT_EQ(allocate(0), 0);
    EXPECT_EQ(allocate(1), 1);
    EXPECT_EQ(allocate(2), -1);
    // The second row belongs to adapter 8. It is passed over without an error, so one window is
    // freed and one stays in use. The next allocation gets window 0 again.
    Table t({row(0, 0, 7), row(9, 0, 8)});
    string error;
    EXPECT_EQ(adapter_->freeSwitchTable(*t.t, error), 0);
    EXPECT_EQ(adapter_->windowsInUse(), 1);
    EXPECT_EQ(allocate(2), 0);
    // A preempted step's windows are set aside until the next build frees them.
    Table held({row(1, 1, 7), row(2, 0, 7)});
    EXPECT_EQ(adapter_->preemptSwitchTable(*held.t, error), 0);
    // Windows set aside no longer count as in use, yet they can't be handed out either. A count of
    // 0 is therefore not a promise that an allocation will succeed.
    EXPECT_EQ(adapter_->windowsInUse(), 0);
    EXPECT_EQ(allocate(3), -1);
    adapter_->clearPreemptedResources();
    EXPECT_EQ(allocate(3), 0);
}

TEST_F(SoftwareAdapter, AnAggregateHandsOutItsMembersWindows) {
    ZqAdapter aggregate(ConfigType::AGGREGATE_ADAPTER, "agg0");
    ConfigValue members(ValueKind::List);
    members.setList({"sw0"});
    aggregate.setValue(Kw::MEMBER_ADAPTERS, members);
    ZqMachineAdapters machine;
    // The adapters come out in the order given: the aggregate first, then its member. The list of
    // switch adapters checked below leaves the aggregate out.
    machine.build({&aggregate, stanza_.get()}, string(dir_.c_str()));
    ZqSwitchAdapter *agg = machine.adapters()[0].get();
    ZqSwitchAdapter *member = machine.adapters()[1].get();
    ASSERT_EQ(machine.getSwitchAdapters(), std::vector<ZqSwitchAdapter *>{member});
    ZqNetworkReq req;
    ZqAdapterUsage usage;
    ASSERT_TRUE(agg->allocateResources(req, usage));
    // The usage names the member's id, not the aggregate's, because the window is really taken
    // from the member. Its count rises accordingly, and two windows are all the aggregate can
    // give.
    EXPECT_EQ(usage.adapterId, 7);
    EXPECT_EQ(member->windowsInUse(), 1);
    ASSERT_TRUE(agg->allocateResources(req, usage));
    EXPECT_FALSE(agg->allocateResources(req, usage));  // the member's two are taken
}

TEST_F(SoftwareAdapter, ALoadRecordsTheTableAndRefusesWindowsItDidNotHandOut) {
    ASSERT_EQ(allocate(3), 0);
    // The rows are given with task 4 first, but the record lists them by task. The row of adapter
    // 9 is written too, although this adapter never handed out that window: only rows of its own
    // adapter must match an allocation.
    Table loaded({row(4, 0, 9), row(3, 0, 7)});
    string error;
    ASSERT_EQ(adapter_->loadSwitchTable("h.1.0", *loaded.t, error), 0) << error.c_str();
    // The file name joins the adapter's name, the step id, the table key 4 and the sequence 0.
    std::ifstream in(dir_ + "/rec/sw0.h.1.0.4.0");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "task 3 window 0 adapter 7\ntask 4 window 0 adapter 9\n");

    Table foreign({row(3, 1, 7)});  // window 1 was never handed out
    EXPECT_NE(adapter_->loadSwitchTable("h.1.0", *foreign.t, error), 0);
    EXPECT_NE(std::string(error.c_str()).find("not allocated"), std::string::npos);

    // Window 0 taken again after a restart, as the status file restores it.
    string ignored;
    adapter_->freeSwitchTable(*loaded.t, ignored);
    // Consuming marks the table's windows as used without a new allocation. It is done after a
    // free, so the count of 1 comes from this call alone.
    EXPECT_EQ(adapter_->consumeSwitchTable(*loaded.t, ignored), 0);
    EXPECT_EQ(adapter_->windowsInUse(), 1);
}

TEST_F(SoftwareAdapter, ATableThatCannotBeRecordedSafelyFailsToLoad) {
    ASSERT_EQ(allocate(3), 0);
    Table t({row(3, 0, 7)});
    // The record directory lies in the execute directory, which others may
    // write: what they put at its name is not written through.
    ASSERT_EQ(mkdir((dir_ + "/elsewhere").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir_ + "/open").c_str(), 0777), 0);
    // The mode given to mkdir is reduced by the process's umask, so the write permission for
    // others has to be set explicitly.
    ASSERT_EQ(chmod((dir_ + "/open").c_str(), 0777), 0);
    struct Case {
        const char *name;
        std::function<void()> plant;
    } cases[] = {
        {"a file", [&] { std::ofstream(dir_ + "/rec") << "not a directory"; }},
        {"a link to another directory",
         [&] { ASSERT_EQ(symlink((dir_ + "/elsewhere").c_str(), (dir_ + "/rec").c_str()), 0); }},
        {"a directory anybody can write",
         [&] { ASSERT_EQ(rename((dir_ + "/open").c_str(), (dir_ + "/rec").c_str()), 0); }},
    };
    for (const Case &c : cases) {
        // Each case starts without "rec", so just the planted object is in the way. For a link,
        // this removes the link and not the directory it points to.
        std::system(("rm -rf " + dir_ + "/rec").c_str());
        c.plant();
        string error;
        EXPECT_NE(adapter_->loadSwitchTable("h.1.0", *t.t, error), 0) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
    }
    // The directory behind the link must still be empty, which shows that the failed load wrote
    // nothing through it.
    EXPECT_EQ(std::system(("test -z \"$(ls " + dir_ + "/elsewhere)\"").c_str()), 0);
}
}  // namespace
