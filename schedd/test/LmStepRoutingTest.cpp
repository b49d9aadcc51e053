// The daemon's step in the three stream contexts it writes fields of its
// own into, and in every other one; reading the step clusters back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/ContextList.h"
#include "schedd/RouteWords.h"
#include "schedd/test/ScheddTestSupport.h"

namespace {
using namespace schedd_test;

// Sends a step through encoded records under different route words and checks which cluster fields
// follow the runtime's own. The fixture builds a step with three clusters, two of them with a job
// map, writes it under one word and reads the bytes back, either into an LmStep or into a PeerView
// that notes the extra fields. The route word matters on both sides: it selects what is written
// and also how the clusters are treated when read. The installed clusters must outlive the step,
// which the fixture's set-up and tear-down order provides.
const char *const kClusters =
    "east: type = cluster\n"
    "    local = true\n"
    "west: type = cluster\n"
    "north: type = cluster\n";

// What a reader of the central manager's full job list or of a query
// answer finds after the step's own fields.
class PeerView : public Step {
  public:
    // Filled in order of arrival, so comparing it checks the order of the extra fields as well as
    // their presence.
    std::vector<int> extraTags;
    std::vector<std::string> clusterNames;
    std::vector<int> attributeMachineCounts;
    // Starts at -1, as slots does, so a field that never arrived differs from one that arrived as
    // 0.
    int assignments = -1;
    int slots = -1;

    // Takes over the fields a step adds for its peers and passes the rest to Step::decode. A 0
    // makes the decode fail. The tag is noted before the value is read, so it is there even if
    // reading fails.
    int decode(ZQ_Specification spec, ZqStream &s) override {
        switch (static_cast<int>(spec)) {
            case ZQ_StepClusterList: {
                extraTags.push_back(spec);
                ContextList<ZqMCluster> list;
                // The list must not own the clusters it reads, or its destruction at the end of
                // this block would take them along. The attribute list below keeps its default
                // ownership.
                list.ownsElements = 0;
                if (!list.route(s)) return 0;
                for (auto *link = list.elements.firstLink(); link; link = link->next)
                    clusterNames.push_back(link->elem->name().c_str());
                return 1;
            }
            case ZQ_StepClusterAttributeList: {
                extraTags.push_back(spec);
                ContextList<LmClusterAttribute> list;
                if (!list.route(s)) return 0;
                for (auto *link = list.elements.firstLink(); link; link = link->next)
                    attributeMachineCounts.push_back(link->elem->machineCount());
                return 1;
            }
            case ZQ_StepMachineAssignmentCount:
            case ZQ_StepTaskSlotSum: {
                extraTags.push_back(spec);
                Element *value = nullptr;
                if (!Element::route_decode(s, value)) return 0;
                // Holds the decoded value so that it is released on return, also when to_int
                // fails.
                ElementHolder holder(value);
                return value->to_int(spec == ZQ_StepTaskSlotSum ? slots : assignments);
            }
            case ZQ_StepClusters:
                extraTags.push_back(spec);
                // Refusing the field makes the whole read fail, so a step that sent it here would
                // be noticed twice, by the result and by the tag.
                return 0;  // only the job-queue record carries them
            default:
                return Step::decode(spec, s);
        }
    }
};

LmClusterAttribute *addCluster(LmStep &step, const char *name, bool jobMap,
                               const std::vector<const char *> &machines) {
    step.addStepCluster(InstalledConfig::cluster(name));
    LmStep::ClusterCursor cursor = nullptr;
    // Breaking out leaves the cursor on the named cluster, and clusterAttribute needs exactly that
    // cursor to find the matching attribute.
    for (ZqMCluster *c = step.firstStepCluster(cursor); c; c = step.nextStepCluster(cursor))
        if (c->name() == name) break;
    LmClusterAttribute *attribute = step.clusterAttribute(cursor);
    if (jobMap) attribute->jobMap = std::make_unique<LmClusterAttribute::Buffer>(3, 'm');
    for (const char *m : machines) {
        AttributedSet<ZqMachine, Status>::cursor_t c = nullptr;
        attribute->machines.insert_last(machine(m), c);
        // insert_last leaves the cursor on the new pair, whose Status is then set to a known value
        // that can be checked after the record is read back.
        c->elem->attribute->state(Status::STATUS_PENDING);
    }
    return attribute;
}

// A node of two machine assignments (2 and 3 tasks) and two tasks (the
// master with one initiator, another with two): 2 assignments, 15 slots.
void addNode(Step &step) {
    auto *node = new Node;
    auto *master = new Task;
    master->type = Task::MASTER;
    auto *worker = new Task;
    worker->initiators = 2;
    node->tasks.append(master);
    node->tasks.append(worker);
    // The counts become 2 for rt-n1 and 3 for rt-n2. Each assignment's count is multiplied by the
    // 3 initiators of the two tasks together (1 + 2), so the slots are 2 * 3 + 3 * 3 = 15.
    int count = 2;
    for (const char *m : {"rt-n1", "rt-n2"}) {
        Node::MachineUsages::cursor_t c = nullptr;
        node->machineUsages().insert_last(machine(m), c);
        c->elem->attribute->count = count++;
    }
    step.nodes().append(node);
}

// A scale-across step with three clusters: east (a job map, one machine),
// west (no job map, one machine) and north (a job map, no machines).
LmStep *newStep() {
    // The returned step carries one reference under "test", which the fixture or the test has to
    // release. East alone gets a state and a dispatch time, so these can be followed through the
    // job queue record.
    installModel();
    auto *step = static_cast<LmStep *>(Step::createStep());
    step->get_ref("test");
    step->setId("h.1.0");
    step->setDispatchTime(1000);
    step->stepVars().flags = StepVars::SCALE_ACROSS;
    step->stepVars().className = "scale";
    LmClusterAttribute *east = addCluster(*step, "east", true, {"rt-n1"});
    east->state = 1;
    east->dispatchTime = 1000;
    addCluster(*step, "west", false, {"rt-w1"});
    addCluster(*step, "north", true, {});
    addNode(*step);
    return step;
}

// Leaves the clusters and their machines in place, so a difference in the record afterwards comes
// from the missing job maps alone.
void dropJobMaps(LmStep &step) {
    LmStep::ClusterCursor c = nullptr;
    for (ZqMCluster *cluster = step.firstStepCluster(c); cluster; cluster = step.nextStepCluster(c))
        step.clusterAttribute(c)->jobMap.reset();
}

class LmStepRouting : public ::testing::Test {
  protected:
    // Runs after config_ is built, which newStep needs to look up its clusters. TearDown releases
    // the step while config_ still exists.
    void SetUp() override { step_ = newStep(); }
    void TearDown() override { step_->rel_ref("test"); }

    std::vector<char> encode(uint32_t word) { return encode(*step_, word); }
    // Static and given the step explicitly, so tests can also encode steps other than the
    // fixture's.
    static std::vector<char> encode(LmStep &step, uint32_t word) {
        return encodeRecord(word, [&](ZqStream &s) { return step.route(s); });
    }
    static void read(PeerView &view, uint32_t word, const std::vector<char> &bytes) {
        // Pointing at an existing object makes route_decode fill the view; with a null pointer it
        // creates a step, as the job queue test relies on.
        Element *into = &view;
        EXPECT_TRUE(
            decodeRecord(word, bytes, [&](ZqStream &s) { return Element::route_decode(s, into); }));
    }

    InstalledConfig config_{kClusters};
    LmStep *step_ = nullptr;
};

TEST_F(LmStepRouting, TheJobQueueRecordKeepsTheClustersWithAJobMap) {
    // Starts as null so that reading the record has to create the step. The cast below then checks
    // that an LmStep was made.
    Element *decoded = nullptr;
    ASSERT_TRUE(decodeRecord(ScheddRoute::JOB_QUEUE, encode(ScheddRoute::JOB_QUEUE),
                             [&](ZqStream &s) { return Element::route_decode(s, decoded); }));
    auto *copy = dynamic_cast<LmStep *>(decoded);
    ASSERT_NE(copy, nullptr);
    copy->get_ref("test");
    ASSERT_NE(copy->stepClusters(), nullptr);
    std::vector<std::string> names;
    LmStep::ClusterCursor cursor = nullptr;
    for (ZqMCluster *c = copy->firstStepCluster(cursor); c; c = copy->nextStepCluster(cursor))
        names.push_back(c->name().c_str());
    EXPECT_EQ(names, (std::vector<std::string>{"east", "north"}));  // west had no job map
    cursor = nullptr;
    copy->firstStepCluster(cursor);
    LmClusterAttribute *east = copy->clusterAttribute(cursor);
    ASSERT_NE(east, nullptr);
    EXPECT_EQ(east->state, 1);
    EXPECT_EQ(east->dispatchTime, 1000);
    ASSERT_NE(east->jobMap, nullptr);
    EXPECT_EQ(*east->jobMap, LmClusterAttribute::Buffer(3, 'm'));
    // No credential map was set on the sending side, so the field has to come back as null and not
    // as an empty buffer.
    EXPECT_EQ(east->credMap, nullptr);
    ASSERT_EQ(east->machineCount(), 1);
    EXPECT_EQ(east->machines.associations.firstLink()->elem->object, machine("rt-n1"));
    EXPECT_EQ(east->machines.associations.firstLink()->elem->attribute->state(),
              Status::STATUS_PENDING);
    // The runtime's fields travel beside them.
    EXPECT_TRUE(copy->id() == "h.1.0");
    EXPECT_EQ(copy->dispatchTime(), 1000);
    EXPECT_TRUE(copy->isScaleAcross());
    EXPECT_TRUE(copy->stepVars().className == "scale");
    EXPECT_EQ(copy->nodes().count(), 1);
    copy->rel_ref("test");
}

TEST_F(LmStepRouting, ReadOutsideTheJobQueueTheClustersAreKeptAsSent) {
    Element *into = Step::createStep();
    auto *copy = static_cast<LmStep *>(into);
    copy->get_ref("test");
    EXPECT_EQ(copy->stepClusters(), nullptr);
    // Written under the job queue word but read under 0. All three clusters arrive, west included,
    // so west is written to the record and is dropped only when the reader works under the job
    // queue word.
    ASSERT_TRUE(decodeRecord(0, encode(ScheddRoute::JOB_QUEUE),
                             [&](ZqStream &s) { return Element::route_decode(s, into); }));
    ASSERT_NE(copy->stepClusters(), nullptr);
    EXPECT_EQ(copy->stepClusters()->associations.count(), 3);
    copy->rel_ref("test");
}

TEST_F(LmStepRouting, TheCentralManagersListNamesTheClustersWithAJobMapAndTheAssignments) {
    PeerView view;
    read(view, ScheddRoute::ALL_JOBS_TO_CM, encode(ScheddRoute::ALL_JOBS_TO_CM));
    EXPECT_EQ(view.extraTags, (std::vector<int>{ZQ_StepClusterList, ZQ_StepMachineAssignmentCount,
                                                ZQ_StepTaskSlotSum}));
    // Here west is missing from the names the peer reads, as it has no job map.
    EXPECT_EQ(view.clusterNames, (std::vector<std::string>{"east", "north"}));
    EXPECT_EQ(view.assignments, 2);
    EXPECT_EQ(view.slots, 2 * 3 + 3 * 3);
}

TEST_F(LmStepRouting, AQueryAnswerCarriesTheClustersAndTheirMachines) {
    PeerView view;
    read(view, ScheddRoute::QUERY_ANSWER, encode(ScheddRoute::QUERY_ANSWER));
    EXPECT_EQ(view.extraTags, (std::vector<int>{ZQ_StepClusterList, ZQ_StepClusterAttributeList}));
    EXPECT_EQ(view.clusterNames, (std::vector<std::string>{"east", "north"}));
    // The counts line up with the names above: east has one machine and north none. An empty
    // cluster still sends its attribute, which keeps the two lists the same length.
    EXPECT_EQ(view.attributeMachineCounts, (std::vector<int>{1, 0}));
}

TEST_F(LmStepRouting, StepsThatHaveNothingToAddWriteOnlyTheRuntimesFields) {
    struct Case {
        const char *name;
        uint32_t word;
        // Each maker returns a step with a reference of its own, released at the end of the loop.
        std::function<LmStep *()> make;
    };
    // Wraps a change to the standard step into a maker. The change is captured by value because
    // the parameter is gone by the time the maker runs.
    auto withClusters = [](std::function<void(LmStep &)> change) {
        return [change] {
            LmStep *step = newStep();
            change(*step);
            return step;
        };
    };
    const Case cases[] = {
        {"another route word", 0x2300000a, withClusters([](LmStep &) {})},
        {"plain step in the job queue", ScheddRoute::JOB_QUEUE,
         withClusters([](LmStep &s) { s.stepVars().flags = 0; })},
        {"scale-across without clusters in the job queue", ScheddRoute::JOB_QUEUE,
         [] {
             // Built by hand because newStep always attaches clusters. The flag is set but the
             // cluster list was never created.
             auto *step = static_cast<LmStep *>(Step::createStep());
             step->get_ref("test");
             step->setId("h.1.0");
             step->stepVars().flags = StepVars::SCALE_ACROSS;
             return step;
         }},
        {"no job map, to the central manager", ScheddRoute::ALL_JOBS_TO_CM,
         withClusters(dropJobMaps)},
        {"no job map, in a query answer", ScheddRoute::QUERY_ANSWER, withClusters(dropJobMaps)},
    };
    for (const Case &c : cases) {
        LmStep *step = c.make();
        PeerView view;
        read(view, c.word, encode(*step, c.word));
        EXPECT_TRUE(view.extraTags.empty()) << c.name;
        // Shows that the record was really read, so the empty tag list does not just come from an
        // empty view.
        EXPECT_TRUE(view.id() == "h.1.0") << c.name;
        step->rel_ref("test");
    }
}

TEST_F(LmStepRouting, EveryShortenedJobQueueRecordFails) {
    std::vector<char> record = encode(ScheddRoute::JOB_QUEUE);
    // Tries prefixes of 0, 7, 14 and so on bytes, stopping short of the full size, so none of them
    // is a complete record.
    for (size_t n = 0; n < record.size(); n += 7) {
        std::vector<char> cut(record.begin(), record.begin() + static_cast<long>(n));
        Element *decoded = nullptr;
        EXPECT_FALSE(decodeRecord(ScheddRoute::JOB_QUEUE, cut, [&](ZqStream &s) {
            return Element::route_decode(s, decoded);
        })) << n;
        // A failed read must not hand back a partly filled step; the caller's pointer stays null.
        EXPECT_EQ(decoded, nullptr);
    }
}

}  // namespace
